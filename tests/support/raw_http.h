// Bytes straight onto a socket, for requests no well-behaved client would send.
#pragma once

#include <string>

namespace testsupport {

// Sends `request` to 127.0.0.1:port and returns everything the server answers until it closes
// the connection or `timeout_ms` passes; `closed` tells which of the two happened.
std::string raw_exchange(int port, const std::string& request, int timeout_ms = 3000, bool* closed = nullptr);

// The status code of a raw HTTP response, or 0.
int status_of(const std::string& response);

}  // namespace testsupport
