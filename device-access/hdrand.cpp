#include "device-access/hdrand.h"
