// Change counters that the processes of the user share, so that a reader of
// the settings store can tell with one memory load whether anyone wrote to
// its file since it last looked.
//
// The counters are a small table in the file "settings-changes" of the
// runtime folder, mapped into every process that uses the store. A file's
// counter is chosen by the file's device and inode, so every name of the file
// (relative, absolute, through a link) meets the same counter. Files may
// share a counter: a write to one then only makes the readers of the other
// look again. Counters only ever grow, modulo 2^64: a reader compares for
// equality, so the wrap is one more change like any other.
//
// Processes that find another runtime folder (another user, another
// XDG_RUNTIME_DIR) have another table and do not see each other's counts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa6::platform {

// Bytes of the table.
inline constexpr std::size_t CHANGE_TABLE_BYTES = 4096;

// Maps the table of the folder dir, creating it (mode 0600) when missing.
// Null when dir is empty or the table there is not a regular file of the
// user's that nobody else may open (a link, a folder, a file with access for
// others), or cannot be mapped. ChangeCounterOf uses the runtime folder's.
std::uint64_t* MapChangeTable(const std::string& dir);

// The counter of the file with this device and inode; null when no table can
// be shared (no usable runtime folder, or a table file that is not a private
// file of the user). The table stays mapped for the life of the process and
// across fork.
std::uint64_t* ChangeCounterOf(dev_t dev, ino_t ino);

// The counter's value; everything the writer did before its CountChange is
// visible to the caller once it sees the new value.
std::uint64_t LoadChanges(std::uint64_t* counter);

// Adds one change.
void CountChange(std::uint64_t* counter);

}  // namespace vexa6::platform
