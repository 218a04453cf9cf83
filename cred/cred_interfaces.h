// The credential and its parts (declared for hosts in qlmod/credential.h).
#pragma once

#include "qlmod/credential.h"
