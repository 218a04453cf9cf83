// Fails one chosen allocation of the process, OpenSSL's (through its allocator hooks) or the C++
// runtime's (operator new throws). Linked only into the fault-injection test program.
#pragma once

namespace srp::test
{
// False when OpenSSL had allocated before the hooks could be installed.
bool FaultHooksInstalled();

// The count-th allocation from now fails; the ones before and after it succeed.
void ArmFault(long count);
void DisarmFault();
// Whether the armed allocation was reached since ArmFault.
bool FaultFired();
} // namespace srp::test
