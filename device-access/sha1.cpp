#include "device-access/sha1.h"
