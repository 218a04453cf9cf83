// The credential manager (declared for hosts in qlmod/credential_manager.h).
#pragma once

#include "qlmod/credential_manager.h"
