// Fetching the files of a channel: from a folder (a path or a file:// URL) by reading the file
// directly, or from a web server (http:// or https://) through the platform's HTTP client.
//
// Names are channel-relative ("index.json", "diff/ab12.nolp"): forward slashes, no empty, "." or
// ".." step, no '\' or ':', so a name read from an index cannot reach outside the channel.
// Every transfer is bounded by what the caller expects: a fetch never keeps more bytes than asked
// and stops the transfer as soon as the limit is passed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nol::channel {

enum class FetchStatus {
    kOk,
    kNotFound,     // the file is not in the channel (HTTP 404 or 410, or no such file)
    kHttpError,    // the server answered another error status, or still 5xx after the retries
    kNetwork,      // the connection failed or broke off, the file ended early, TLS failed
    kTimeout,      // no connection or no bytes within the timeouts
    kTooLarge,     // more bytes than the caller allows
    kWriteFailed,  // the destination could not be created or written
    kBadLocation,  // the channel or the name is not one this fetcher accepts
};

// "ok", "not found", ...: for messages.
const char *FetchStatusName(FetchStatus status);

struct FetchOptions {
    uint32_t connectTimeoutMs = 10000;
    // The longest time without a byte arriving before a transfer is given up.
    uint32_t readTimeoutMs = 30000;
    // Further attempts after a transient failure (network, timeout, 5xx), with a back-off that
    // doubles from `retryDelayMs`. Never for 404 or another 4xx.
    uint32_t retries = 3;
    // Whether the caller wants a progress bar drawn. The fetcher never writes to the terminal:
    // it reports through `progress`, which the tool draws.
    bool progressBar = false;
    uint32_t retryDelayMs = 500;
    // Called as bytes arrive: (bytes of `name` received so far, bytes expected or 0 when not
    // known). May be empty.
    std::function<void(const std::string &name, uint64_t received, uint64_t total)> progress;
};

struct FetchResult {
    FetchStatus status = FetchStatus::kOk;
    // One line: what failed, e.g. "HTTP 404 for https://example.org/channel/index.json".
    std::string detail;
    uint64_t bytes = 0;  // bytes received (the whole file's on success)
};

class Fetcher {
  public:
    // `channel`: a folder path, a file:// URL, or an http:// / https:// URL of the channel's
    // folder (no user name or password, query or fragment; characters outside printable ASCII
    // percent-escaped). A location of another kind makes every fetch fail with kBadLocation.
    Fetcher(std::string channel, FetchOptions options);

    // Fetches the channel-relative `name` into memory; more than maxBytes fails with kTooLarge
    // without reading further. `out` holds the bytes on success and is emptied on failure.
    FetchResult FetchBytes(const std::string &name, uint64_t maxBytes, std::vector<uint8_t> *out);

    // Fetches `name` into a new file at `destination` (UTF-8 path, created exclusively,
    // owner-only), exactly `size` bytes expected (more fails kTooLarge, fewer kNetwork); resumes
    // a partial download where the server allows ranges. On failure no file is left at
    // `destination`, except a file that was there before, which is refused (kWriteFailed) and
    // left untouched.
    FetchResult FetchFile(const std::string &name, uint64_t size, const std::string &destination);

    // The location of `name` as messages show it (a path or a URL); empty for a bad name.
    std::string Locate(const std::string &name) const;

  private:
    enum class Kind { kFolder, kHttp, kBad };

    Kind kind_ = Kind::kBad;
    std::string base_;  // the folder (no trailing separator) or the URL (ending in '/')
    std::string badReason_;
    FetchOptions options_;
};

}  // namespace nol::channel
