/*
 * Carries a failure to the phone: a Kind and a text go in, and errorReply makes them a JSON body
 * with the status from httpStatus. fromRefusal goes the other way, from a bare status to a Kind
 * with a fixed text.
 */
#include "lan/api_error.h"

#include "lan/json_reply.h"

namespace mervantole {

ApiError::ApiError(Kind kind, const QString& message)
    : std::runtime_error(message.toUtf8().toStdString())
    , m_kind(kind)
    , m_message(message)
{
}

ApiError::ApiError(Kind kind, const QString& message, qint64 retryAfterSeconds)
    : ApiError(kind, message)
{
    m_retryAfter = retryAfterSeconds;
}

ApiError ApiError::fromRefusal(int status)
{
    switch (status) {
    case 413:
        return ApiError(Kind::PayloadTooLarge, QStringLiteral("Requête trop volumineuse."));
    case 431:
        return ApiError(Kind::HeadersTooLarge, QStringLiteral("En-têtes de requête trop volumineux."));
    case 408:
        return ApiError(Kind::TooSlow, QStringLiteral("Requête trop lente."));
    case 500:
        return ApiError(Kind::Internal, kApiFailure);
    // A status not listed counts as a bad request: 404 here would become BadRequest and go out as
    // 400.
    default:
        return ApiError(Kind::BadRequest, QStringLiteral("Requête HTTP invalide."));
    }
}

int httpStatus(ApiError::Kind kind)
{
    // There is no default, so a compiler that warns about unhandled enum values points at a Kind
    // added without a status; it would answer 500.
    switch (kind) {
    case ApiError::Kind::BadRequest:
        return 400;
    case ApiError::Kind::Unauthorized:
        return 401;
    case ApiError::Kind::Forbidden:
        return 403;
    case ApiError::Kind::NotFound:
        return 404;
    case ApiError::Kind::Conflict:
        return 409;
    case ApiError::Kind::PayloadTooLarge:
        return 413;
    case ApiError::Kind::HeadersTooLarge:
        return 431;
    case ApiError::Kind::TooSlow:
        return 408;
    case ApiError::Kind::TooManyAttempts:
        return 429;
    case ApiError::Kind::NotStored:
        return 503;
    case ApiError::Kind::Internal:
        break;
    }
    return 500;
}

HttpReply errorReply(const ApiError& error)
{
    Json object = Json::object();
    object["detail"] = toStd(error.message());
    HttpReply reply = jsonReply(httpStatus(error.kind()), object);
    // 0, the value of an error made without a delay, sends no header.
    if (error.retryAfterSeconds() > 0)
        reply.setHeader("Retry-After", QByteArray::number(error.retryAfterSeconds()));
    return reply;
}

} // namespace mervantole
