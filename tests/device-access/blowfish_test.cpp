#include "device-access/blowfish.h"
