// What the channel commands (keygen, publish, update, verify) share: a set's digest and an apply
// through the library with the tool's reporting, the key files, the exit status of each way a
// channel can fail, and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channel/reader.h"
#include "channel/signature.h"
#include "tools/nolpatch/call_setup.h"
#include "tools/nolpatch/console.h"

namespace nolcli {

// Finishes (or undoes) an update a kill interrupted in SET and removes what a staging cut short
// left there, through the library; the library's status, with `failure` set when it is not 0.
int32_t FinishThroughLibrary(const std::string &set, const WorkingFolder &temp, Console &console,
                             std::string *failure);

// A set's digest as NolGetHash gives it, in hexadecimal; on a failure the library's code and the
// closing text of the failure.
struct LibraryDigest {
    int32_t code = 0;
    std::string hex;
    std::string failure;  // "Source file not valid (5): ..."
};
LibraryDigest DigestThroughLibrary(const std::string &set, const WorkingFolder &temp,
                                   Console &console);

// Applies `diff` to the set in `src`, writing into the existing folder `dst` (PatchApplyWith,
// the dropped files removed in the commit when `removeDropped`). `label` names the work on the
// bar. On a failure, `failure` holds the closing text.
int32_t ApplyThroughLibrary(const std::string &src, const std::string &diff, const std::string &dst,
                            const std::string &engine, const WorkingFolder &temp,
                            bool removeDropped, Console &console, const std::string &label,
                            std::string *failure);

// The keys in the files --key names; a refusal (status 2) saying why when a file cannot be read
// or holds no such key.
std::optional<Refusal> ReadPublicKeyFile(const std::string &path, nol::channel::PublicKey *key);
std::optional<Refusal> ReadSecretKeyFile(const std::string &path, nol::channel::SecretKey *key);

// The exit status of a failed read of a channel; a failed fetch by how it failed (a destination
// that cannot be written is the disk error of every command, a location that is no channel the
// bad parameter).
int ExitStatusOf(const nol::channel::ReadFailure &failure);

// Seconds since 1970 UTC.
int64_t Now();

// The first 12 digits of a digest and "...", for tables; "(empty)" for an empty one.
std::string ShortDigest(const std::string &digest);

}  // namespace nolcli
