// The SRP-6a pairing object (declared for hosts in qlmod/srp.h).
#pragma once

#include "qlmod/srp.h"
