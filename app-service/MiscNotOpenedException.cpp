/*
 * Passes its arguments on to the base exception; the default constructor gives an empty message,
 * so callers wanting a text must supply one.
 */
#include "app-service/MiscNotOpenedException.h"

namespace GranitorSDK::Service {

MiscNotOpenedException::MiscNotOpenedException() : platform::Exception(std::string()) {}
MiscNotOpenedException::MiscNotOpenedException(std::string msg) : platform::Exception(std::move(msg)) {}
MiscNotOpenedException::MiscNotOpenedException(std::string msg, std::exception_ptr innner)
    : platform::Exception(std::move(msg), std::move(innner)) {}

}  // namespace GranitorSDK::Service
