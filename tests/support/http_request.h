#pragma once

// A request as the connection layer hands it to the phone API's handler.

#include "lan/http_server.h"

#include <QByteArray>

namespace testsupport {

inline mervantole::HttpRequest httpRequest(const QByteArray& method, const QByteArray& target,
                                           const QByteArray& body = {}, const QByteArray& authorization = {})
{
    mervantole::HttpRequest r;
    r.method = method;
    r.target = target;
    const qsizetype mark = target.indexOf('?');
    r.path = mark < 0 ? target : target.left(mark);
    r.query = mark < 0 ? QByteArray() : target.mid(mark + 1);
    if (!authorization.isEmpty())
        r.headers.emplace_back("Authorization", authorization);
    r.body = body;
    return r;
}

} // namespace testsupport
