// The x86 call and jump filter of the literals: inside each run of literals, the 32-bit
// displacement of a call (E8) or jump (E9) is replaced by its target (the displacement plus the
// new position after it), so that calls of one function from all over new code spell the same
// bytes, which the literals' coder then finds as matches. Payload tag 6 (PAYLOAD.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nol::delta {

// Rewrites `run`, the literals that start at new position `position`, in place: to targets
// (`encode`) or back to displacements. Only displacements whose top byte is 00 or FF are
// rewritten, to values whose top byte is 00 or FF again (their low 25 bits, sign-extended), and
// not those that start within 3 bytes after an opcode byte left alone, so that the decoder sees
// the same instructions as the encoder and the two directions are inverse.
void FilterX86Literals(std::span<uint8_t> run, uint64_t position, bool encode);

}  // namespace nol::delta
