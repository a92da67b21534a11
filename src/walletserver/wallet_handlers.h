// Answer and body helpers shared by the wallet server's handlers.
#pragma once

#include <string_view>

#include "core/json_reader.h"
#include "core/status.h"
#include "net/http_server.h"

namespace varnak {

// An answer with no body and no declared type.
HttpResponse EmptyAnswer(int status);
// r with Content-Type "application/json" declared.
HttpResponse JsonTyped(HttpResponse r);
// {"message":message} with the given status, no declared type.
HttpResponse StatusAnswer(std::string_view message, int status);
// Decodes the request body (its first JSON value) into form; a body cut at
// the size limit fails like a body that does not decode.
Status ReadRequestBody(const HttpRequest& r, const FieldReader& form);

}  // namespace varnak
