#pragma once

// The last step of every answer of the phone API, where what the route said becomes what this
// client gets: the validators of a GET (a strong ETag, "Cache-Control: private, no-cache" so that a
// phone revalidates, and 304 with no body when its If-None-Match names the answer), and gzip when
// its Accept-Encoding takes it: the stored run of a precompressed answer, else compressed now with
// the fast level above a small size. "Vary: Accept-Encoding" goes on every answer with a body.

#include "lan/http_server.h"

namespace mervantole {

class PrecompressedAnswers;

void codeReply(const HttpRequest& request, HttpReply& reply, const std::shared_ptr<const PrecompressedAnswers>& stored);

} // namespace mervantole
