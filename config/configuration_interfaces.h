// The configuration manager and its configurations (declared for hosts in qlmod/configuration.h).
#pragma once

#include "qlmod/configuration.h"
