// The web channel's transfers: the platform's HTTP client for one request, and here the policy
// around it: which failures are worth another attempt (a broken connection, a timeout, a 5xx;
// never a 4xx, a certificate or a size that is wrong), the back-off between attempts, and the
// resume of a file where the server takes ranges, restarting cleanly where it does not.
#include <algorithm>
#include <cstdio>

#include "channel/fetch_internal.h"
#include "platform/http.h"
#include "platform/platform.h"

namespace nol::channel::detail {

namespace {

// WithRetries applies this ceiling when it computes the next wait, so a larger first wait from
// `options.retryDelayMs` is used as given.
constexpr uint32_t kMaxBackoffMs = 30000;

// The success paths count on the opposite case: a default FetchResult already carries kOk, so they
// only fill in `bytes`.
FetchResult Failure(FetchStatus status, std::string detail) {
    FetchResult result;
    result.status = status;
    result.detail = std::move(detail);
    return result;
}

// Range, validator and size limit are left to the caller, because they differ between a body held
// in memory and a file that can be resumed.
platform::HttpRequest RequestFor(const std::string &url, const FetchOptions &options) {
    platform::HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = options.connectTimeoutMs;
    request.readTimeoutMs = options.readTimeoutMs;
    return request;
}

// 206 counts as success, so the answer to a resumed download passes.
bool IsSuccess(uint32_t status) {
    return status >= 200 && status <= 299;
}

// What a request that did not give a whole 2xx body means; `transient` says whether another
// attempt may do better.
FetchResult Classify(const platform::HttpResponse &response, const std::string &url, uint64_t limit,
                     bool *transient) {
    *transient = false;
    // The separator belongs to the optional text, so a message without platform detail does not
    // end in a stray ": ".
    const std::string error = response.error.empty() ? "" : ": " + response.error;
    switch (response.outcome) {
        case platform::HttpOutcome::kOk: {
            // The callers have already taken out the 2xx answers. A 404 gives kNotFound, a 403
            // gives kHttpError without another attempt, and a 503 gives kHttpError with
            // `transient` set.
            const uint32_t status = response.head.status;
            const std::string line = "HTTP " + std::to_string(status) + " for " + url;
            if (status == 404 || status == 410) return Failure(FetchStatus::kNotFound, line);
            *transient = status >= 500;
            return Failure(FetchStatus::kHttpError, line);
        }
        case platform::HttpOutcome::kBadUrl:
            return Failure(FetchStatus::kBadLocation, "not a usable URL " + url + error);
        case platform::HttpOutcome::kNetwork:
            *transient = true;
            return Failure(FetchStatus::kNetwork, "network error for " + url + error);
        case platform::HttpOutcome::kTimeout:
            *transient = true;
            return Failure(FetchStatus::kTimeout, "timed out for " + url + error);
        // This shares kNetwork with a broken connection, but `transient` stays false. The status
        // alone therefore does not tell whether further attempts were made.
        case platform::HttpOutcome::kCertificate:
            return Failure(FetchStatus::kNetwork, "TLS failed for " + url + error);
        case platform::HttpOutcome::kRedirect:
            return Failure(FetchStatus::kHttpError, "redirect refused for " + url + error);
        case platform::HttpOutcome::kTooLarge:
            return Failure(FetchStatus::kTooLarge, url + " holds more than the " +
                                                       std::to_string(limit) + " bytes allowed");
        // Download::Attempt returns a failure recorded by its own callbacks before it gets to
        // Classify, so the general text below does not replace a more exact one.
        case platform::HttpOutcome::kStopped:
            break;
    }
    return Failure(FetchStatus::kNetwork, "transfer stopped for " + url + error);
}

// Runs `attempt` once and again after each transient failure, `options.retries` times at most,
// waiting retryDelayMs, then twice that, and so on.
template <class Attempt>
FetchResult WithRetries(const FetchOptions &options, Attempt &&attempt) {
    uint32_t delay = options.retryDelayMs;
    // `made` counts the attempts started, the first included. With retries = 2 and retryDelayMs =
    // 1000 the order is attempt, wait 1000, attempt, wait 2000, attempt, and then 3 > 2 ends the
    // loop. With retries = 0 there is one attempt and no wait.
    for (uint32_t made = 1;; ++made) {
        // Fresh for each round, so an attempt that leaves the flag alone does not inherit the
        // value of the one before.
        bool transient = false;
        FetchResult result = attempt(&transient);
        if (result.status == FetchStatus::kOk || !transient || made > options.retries) {
            if (made > 1 && result.status != FetchStatus::kOk) {
                result.detail += " (" + std::to_string(made) + " attempts)";
            }
            return result;
        }
        platform::Sleep(delay);
        // Comparing with half the ceiling first keeps the doubling from overflowing: 8000 becomes
        // 16000, and 16000, being over 15000, becomes 30000 and stays there.
        delay = std::min(kMaxBackoffMs, delay > kMaxBackoffMs / 2 ? kMaxBackoffMs : delay * 2);
    }
}

}  // namespace

// Expects a raw name: text that is already escaped is escaped again, "%20" becoming "%2520".
std::string EscapeUrlPath(const std::string &name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        // `char` may be signed, and a negative value shifted right would index before the start of
        // kHex. As unsigned bytes, C3 A9 (the letter é) become "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

// Keeps nothing between attempts: each one asks for the whole body again, unlike Download, which
// resumes. On success `bytes` equals the size of `out`; on failure `out` is empty.
FetchResult HttpFetchBytes(const std::string &url, uint64_t maxBytes, const FetchOptions &options,
                           const std::string &name, std::vector<uint8_t> *out) {
    FetchResult result = WithRetries(options, [&](bool *transient) {
        out->clear();
        platform::HttpRequest request = RequestFor(url, options);
        request.maxBytes = maxBytes;
        uint64_t total = 0;
        platform::HttpCallbacks callbacks;
        callbacks.onHead = [&](const platform::HttpHead &head) {
            // A negative length means that none was announced. The progress callback then gets a
            // total of 0, which it has to read as unknown.
            total = head.bodyLength > 0 ? static_cast<uint64_t>(head.bodyLength) : 0;
            // A body that starts later than byte 0 would leave `out` without its beginning, so it
            // is refused before any of it is stored.
            return head.bodyStart == 0;
        };
        callbacks.onBody = [&](const uint8_t *data, size_t size) {
            out->insert(out->end(), data, data + size);
            // Called after the insert, so the count includes this chunk. It drops back when a new
            // attempt starts from nothing.
            if (options.progress) options.progress(name, out->size(), total);
            return true;
        };
        const platform::HttpResponse response = platform::HttpGet(request, callbacks);
        if (response.outcome != platform::HttpOutcome::kOk || !IsSuccess(response.head.status)) {
            return Classify(response, url, maxBytes, transient);
        }
        // kOk alone is not taken as proof of a whole body: 600 bytes received of 1000 announced
        // count as a broken transfer and may be tried again. Without an announced length there is
        // nothing to compare, and what arrived is accepted.
        if (response.head.bodyLength >= 0 &&
            static_cast<uint64_t>(response.head.bodyLength) != out->size()) {
            *transient = true;
            return Failure(FetchStatus::kNetwork,
                           url + " ended after " + std::to_string(out->size()) + " of " +
                               std::to_string(response.head.bodyLength) + " bytes");
        }
        FetchResult ok;
        ok.bytes = out->size();
        return ok;
    });
    // The last attempt may have left part of a body behind, which a caller could otherwise take
    // for data.
    if (result.status != FetchStatus::kOk) out->clear();
    return result;
}

namespace {

// One download into an open file, across attempts: how much of the file is in place and what
// identifies the server's copy, so that the next attempt asks for the rest of that copy only.
class Download {
  public:
    // Keeps references, so the strings and options must outlive the object. The file is borrowed
    // too: HttpFetchFile closes it.
    Download(const std::string &url, uint64_t size, std::FILE *file, const std::string &destination,
             const FetchOptions &options, const std::string &name)
        : url_(url),
          size_(size),
          file_(file),
          destination_(destination),
          options_(options),
          name_(name) {}

    // Runs one request. OnHead and OnBody check and write while HttpGet is running; afterwards
    // this method turns their state into a result. `position_` and `validator_` outlast the call,
    // so after a connection that broke at byte 600 the next request starts at 600.
    FetchResult Attempt(bool *transient) {
        platform::HttpRequest request = RequestFor(url_, options_);
        request.rangeStart = position_;
        // If-Range makes a server whose copy has changed send the whole file and not a range of
        // the new one. The first request has no earlier bytes to match, so it sends no validator.
        request.ifRange = position_ > 0 ? validator_ : std::string();
        request.maxBytes = size_;  // a whole file (200) may come even when the rest was asked
        // Must be cleared before HttpGet runs, or the check after it would return the failure of
        // an earlier attempt.
        failure_ = FetchResult{};
        platform::HttpCallbacks callbacks;
        callbacks.onHead = [this](const platform::HttpHead &head) { return OnHead(head); };
        callbacks.onBody = [this](const uint8_t *data, size_t size) { return OnBody(data, size); };
        lengthKnown_ = false;
        const platform::HttpResponse response = platform::HttpGet(request, callbacks);
        // A callback's own failure goes first: it holds the exact reason and whether another
        // attempt may help, while the response only shows how the transfer ended.
        if (failure_.status != FetchStatus::kOk) {
            *transient = failureTransient_;
            return failure_;
        }
        if (response.outcome == platform::HttpOutcome::kOk && response.head.status == 416 &&
            position_ > 0) {
            // The range no longer fits the server's file: start over.
            Restart();
            *transient = true;
            return Failure(FetchStatus::kHttpError, "HTTP 416 for " + url_);
        }
        if (response.outcome != platform::HttpOutcome::kOk || !IsSuccess(response.head.status)) {
            return Classify(response, url_, size_, transient);
        }
        if (position_ < size_) {
            // A body that ended where its announced length said is the server's whole file:
            // asking again gives the same. One without a length may have been cut off.
            *transient = !lengthKnown_;
            return Failure(FetchStatus::kNetwork, url_ + " ended after " +
                                                      std::to_string(position_) + " of " +
                                                      std::to_string(size_) + " bytes");
        }
        FetchResult ok;
        ok.bytes = size_;
        return ok;
    }

  private:
    // Returns false so that a callback can record its failure and end the transfer in one
    // statement, `return Stop(...)`.
    bool Stop(FetchStatus status, std::string detail, bool transient) {
        failure_ = Failure(status, std::move(detail));
        failureTransient_ = transient;
        return false;
    }

    void Restart() {
        position_ = 0;
        validator_.clear();
    }

    bool OnHead(const platform::HttpHead &head) {
        if (head.status == 206) {
            if (head.bodyStart != position_) {
                Restart();
                return Stop(FetchStatus::kNetwork, url_ + " answered another range than asked",
                            true);
            }
        } else {
            // The whole file: write it from the start again.
            if (position_ > 0 && std::fseek(file_, 0, SEEK_SET) != 0) {
                return Stop(FetchStatus::kWriteFailed, "cannot write " + destination_, false);
            }
            position_ = 0;
        }
        // A wrong total ends the download before this answer's body is written. With `size_` 1000,
        // a total of 1200 gives kTooLarge and 800 gives kNetwork, both final. If no total is
        // announced, OnBody and the end of Attempt do the checking.
        if (head.totalLength >= 0) {
            lengthKnown_ = true;
            const auto total = static_cast<uint64_t>(head.totalLength);
            if (total > size_) {
                return Stop(FetchStatus::kTooLarge,
                            url_ + " holds " + std::to_string(total) + " bytes, more than the " +
                                std::to_string(size_) + " expected",
                            false);
            }
            if (total < size_) {
                return Stop(FetchStatus::kNetwork,
                            url_ + " holds " + std::to_string(total) + " bytes, fewer than the " +
                                std::to_string(size_) + " expected",
                            false);
            }
        }
        validator_ = head.validator;
        return true;
    }

    bool OnBody(const uint8_t *data, size_t size) {
        // `position_` never exceeds `size_`, so the subtraction cannot wrap, whereas adding `size`
        // to `position_` might. With `size_` 1000 and 900 bytes in place, a chunk of 101 is
        // refused before any of it is written.
        if (size > size_ - position_) {
            return Stop(FetchStatus::kTooLarge,
                        url_ + " sent more than the " + std::to_string(size_) + " bytes expected",
                        false);
        }
        if (!platform::WriteFile(file_, data, size)) {
            return Stop(FetchStatus::kWriteFailed, "cannot write " + destination_, false);
        }
        // Moves only after a successful write, because the next request's range starts here:
        // counting bytes that were not written would leave a gap in the file.
        position_ += size;
        if (options_.progress) options_.progress(name_, position_, size_);
        return true;
    }

    const std::string &url_;
    const uint64_t size_;
    std::FILE *const file_;
    const std::string &destination_;
    const FetchOptions &options_;
    const std::string &name_;
    uint64_t position_ = 0;  // bytes [0, position_) of the server's copy are in the file
    std::string validator_;  // that copy's ETag or Last-Modified
    bool lengthKnown_ = false;
    FetchResult failure_;
    bool failureTransient_ = false;
};

}  // namespace

FetchResult HttpFetchFile(const std::string &url, uint64_t size, const String &destination,
                          const std::string &destinationText, const FetchOptions &options,
                          const std::string &name) {
    // The file is created once and stays open across the attempts. If it already exists, the early
    // return below leaves it untouched, since the deletion at the end is not reached.
    platform::UniqueFile file(
        platform::CreateNewFile(destination.c_str(), platform::FileContent::kPrivate));
    if (!file) {
        // Read at once, because later calls can change the last error.
        const uint32_t error = platform::LastError();
        const bool exists =
            error == platform::kErrorFileExists || error == platform::kErrorAlreadyExists;
        return Failure(FetchStatus::kWriteFailed, exists ? destinationText + " already exists"
                                                         : "cannot create " + destinationText);
    }
    Download download(url, size, file.get(), destinationText, options, name);
    FetchResult result =
        WithRetries(options, [&](bool *transient) { return download.Attempt(transient); });
    // Buffered data may reach the disk only on closing, so a failed close turns a success into
    // kWriteFailed. release() hands the file over, so UniqueFile does not close it a second time.
    // Closing also has to come before the deletion, which Windows may refuse for an open file.
    const bool closed = platform::CloseFile(file.release());
    if (result.status == FetchStatus::kOk && !closed) {
        result = Failure(FetchStatus::kWriteFailed, "cannot write " + destinationText);
    }
    if (result.status != FetchStatus::kOk) platform::DeleteFile(destination.c_str());
    return result;
}

}  // namespace nol::channel::detail
