// What went wrong with the machine's state directory: each code names the file and the fault,
// so that a host can tell its user which file it is and what to do about it. Calls that meet
// such a fault return its code instead of a general failure, and the sibling modules return
// the same numbers as their results.
#pragma once

#include "qlmod/result_codes.h"

namespace qlmod
{
// The disk that holds the state directory is full (ERROR_DISK_FULL).
constexpr HRESULT HRESULT_STATE_DISK_FULL = HRESULT_FROM_WIN32(ERROR_DISK_FULL); // 0x80070070

// The settings store registry.db:
// another process held it past the busy time-out (ERROR_BUSY);
constexpr HRESULT HRESULT_STORE_LOCKED = HRESULT_FROM_WIN32(ERROR_BUSY); // 0x800700AA
// it is not a database, or not a whole one, or a value in it does not load (ERROR_FILE_CORRUPT,
// the code a damaged stored configuration gives too);
constexpr HRESULT HRESULT_STORE_DAMAGED = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT); // 0x80070570
// it may not be opened or written: its mode, its owner or a read-only disk (ERROR_WRITE_PROTECT);
constexpr HRESULT HRESULT_STORE_DENIED = HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT); // 0x80070013
// it could not be read or written for another reason (ERROR_GEN_FAILURE).
constexpr HRESULT HRESULT_STORE_FAILED = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE); // 0x8007001F
// It holds no configuration while machine.key and firewall.rules remain: it was removed or
// emptied, and the machine's credential and trust list went with it.
constexpr HRESULT HRESULT_STORE_LOST = MakeHresult(0x80040301);

// The machine key machine.key, which protects the credential and the network password:
// it is missing, so that nothing protected under it opens;
constexpr HRESULT HRESULT_MACHINE_KEY_MISSING = MakeHresult(0x80040311);
// it is not a regular file of 32 bytes;
constexpr HRESULT HRESULT_MACHINE_KEY_DAMAGED = MakeHresult(0x80040312);
// group or others may read or write it;
constexpr HRESULT HRESULT_MACHINE_KEY_OPEN = MakeHresult(0x80040313);
// it belongs to another user than the process's;
constexpr HRESULT HRESULT_MACHINE_KEY_OWNER = MakeHresult(0x80040314);
// the state directory that holds it may be written by group or others, or belongs to another
// user than the process's or root.
constexpr HRESULT HRESULT_STATE_DIR_OPEN = MakeHresult(0x80040315);

// The firewall's rule file firewall.rules does not read back whole (it is never taken for an
// empty rule list).
constexpr HRESULT HRESULT_FIREWALL_RULES_DAMAGED = MakeHresult(0x80040321);
} // namespace qlmod
