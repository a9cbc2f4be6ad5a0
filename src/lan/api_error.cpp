#include "lan/api_error.h"

#include "lan/json_reply.h"

namespace mervantole {

ApiError::ApiError(Kind kind, const QString& message)
    : std::runtime_error(message.toUtf8().toStdString())
    , m_kind(kind)
    , m_message(message)
{
}

ApiError ApiError::fromRefusal(int status)
{
    switch (status) {
    case 413:
        return ApiError(Kind::PayloadTooLarge, QStringLiteral("Requête trop volumineuse."));
    case 431:
        return ApiError(Kind::HeadersTooLarge, QStringLiteral("En-têtes de requête trop volumineux."));
    case 500:
        return ApiError(Kind::Internal, kApiFailure);
    default:
        return ApiError(Kind::BadRequest, QStringLiteral("Requête HTTP invalide."));
    }
}

int httpStatus(ApiError::Kind kind)
{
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
    case ApiError::Kind::Internal:
        break;
    }
    return 500;
}

HttpReply errorReply(const ApiError& error)
{
    Json object = Json::object();
    object["detail"] = toStd(error.message());
    return jsonReply(httpStatus(error.kind()), object);
}

} // namespace mervantole
