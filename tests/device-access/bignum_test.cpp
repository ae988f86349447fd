#include "device-access/bignum.h"
