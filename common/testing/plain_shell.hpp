#pragma once
// The shell that tests open terminals with: bash without the user's start-up files, whose hooks
// may wait for locks, read the input or run programs in other directories.

namespace kelm::testing {

inline constexpr const char* kPlainShell = "bash --norc --noprofile";

}  // namespace kelm::testing
