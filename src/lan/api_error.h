#pragma once

// The one error kind of the phone API. A handler that cannot answer throws ApiError with what went
// wrong and the French text for the phone; the API turns it into an HTTP status in one place
// (httpStatus), so no handler writes a status code for a failure.

#include "lan/http_server.h"

#include <QString>

#include <stdexcept>

namespace mervantole {

class ApiError : public std::runtime_error {
public:
    enum class Kind {
        BadRequest,       // the request cannot be read or its content is refused
        Unauthorized,     // no valid token, or wrong account or password
        Forbidden,        // the bridge has no account password: nobody may log in
        NotFound,         // unknown address or unknown article
        Conflict,         // nothing read from Sage yet
        PayloadTooLarge,  // body over the limit
        HeadersTooLarge,  // request line and headers over the limit
        TooSlow,          // the request did not arrive in time
        TooManyAttempts,  // too many wrong passwords: retry later
        NotStored,        // the change could not be stored: nothing was recorded
        Internal,         // a fault of the bridge itself
    };

    ApiError(Kind kind, const QString& message);
    // A refusal that says when to come back (sent as Retry-After).
    ApiError(Kind kind, const QString& message, qint64 retryAfterSeconds);

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    qint64 retryAfterSeconds() const { return m_retryAfter; }

    // The error the connection layer means when it refuses a request by status on its own.
    static ApiError fromRefusal(int status);

private:
    Kind m_kind;
    QString m_message;
    qint64 m_retryAfter = 0;
};

// The only place where a kind of failure becomes a status code.
int httpStatus(ApiError::Kind kind);

// {"detail": message} with the kind's status.
HttpReply errorReply(const ApiError& error);

} // namespace mervantole
