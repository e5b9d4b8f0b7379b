// Reading a registration request: the KVR address from a JSON or form body,
// with the content-type rules of the configuration server, and the
// normalisation of the address to "scheme://host[:port]".
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/httpserver/http1.h"

namespace ostra::configlistener {

// KVRRegistrationCommand is a registration request: the KVR address.
struct KVRRegistrationCommand {
  std::string kvr;
};

// EnsureHttpsOrEmpty normalises *kvr in place: "" stays ""; "http://..." is
// refused; text without "https://" or "ab://" gets "https://" in front; the
// result keeps only its scheme and host (with port). Prefix tests are
// case-sensitive.
Error EnsureHttpsOrEmpty(std::string* kvr);

// newRegisterCommandFromRequest reads the command from a request carrying
// exactly one Content-Type: "application/json" (or with "; charset=utf-8")
// takes a JSON object whose only member is "kvr"; the form type takes the
// body field "kvr" (exactly one value). The address is then normalised.
Result<KVRRegistrationCommand> newRegisterCommandFromRequest(const httpserver::Request& req);

// decodeRegisterJSON decodes a JSON body into the command, refusing unknown
// members, members of the wrong type and anything after the object.
Result<KVRRegistrationCommand> decodeRegisterJSON(const std::string& body);

}  // namespace ostra::configlistener
