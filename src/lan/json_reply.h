#pragma once

// JSON answers of the phone API: the body bytes, the content type, the access-control headers.

#include "core/json_util.h"
#include "lan/http_server.h"

#include <QString>

namespace mervantole {

// What the phone reads when the bridge itself failed.
extern const QString kApiFailure;

// The content type of every answer with a body.
extern const QByteArray kJsonContentType;

// Compact UTF-8 bytes of a document (invalid text replaced rather than throwing), written
// straight into the answer's buffer.
QByteArray jsonBytes(const Json& value);

HttpReply jsonReply(int status, const Json& object);
inline HttpReply okReply(const Json& object) { return jsonReply(200, object); }

// The three access-control headers that every answer carries, whatever its outcome: the phone's
// web view checks them before it reads anything.
void addAccessControl(HttpReply& reply);

} // namespace mervantole
