#include "remote/vps_sync.h"

#include "core/bridge_error.h"
#include "remote/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <cmath>
#include <limits>
#include <utility>

namespace mervantole {

namespace {

// What differs between the three pushes.
struct PushKind {
    const char* path;
    const char* badAccount;
    const char* badPassword;
    const char* insecure;
    const char* successText; // %1 and %2: the two counts
    const char* firstCount;
    const char* secondCount;
    const char* acceptedText;
};

const PushKind kStock{
    "/api/v1/bridge/snapshot",
    "Identifiant invalide. Utilisez 2 à 40 lettres ou chiffres.",
    "Le mot de passe doit contenir exactement 4 lettres ou chiffres.",
    "L'adresse du serveur doit utiliser HTTPS.",
    "Serveur à jour : %1 articles, %2 alertes.",
    "articles",
    "alertes",
    "Le serveur a accepté la lecture Sage.",
};

const PushKind kCash{
    "/api/v1/caisse/bridge/snapshot",
    "Identifiant BRUNAVELT invalide. Utilisez 2 à 40 lettres ou chiffres.",
    "Le mot de passe BRUNAVELT doit contenir au moins 8 caractères.",
    "BRUNAVELT exige une adresse serveur HTTPS.",
    "BRUNAVELT à jour : %1 documents et %2 clients.",
    "documents",
    "clients",
    "Le serveur a accepté la lecture BRUNAVELT.",
};

const PushKind kTransit{
    "/api/v1/transit/bridge/snapshot",
    "Identifiant QUELMORADE invalide. Utilisez 2 à 40 lettres ou chiffres.",
    "Le mot de passe QUELMORADE doit contenir au moins 8 caractères.",
    "QUELMORADE exige une adresse serveur HTTPS.",
    "QUELMORADE à jour : %1 articles et %2 fournisseurs.",
    "products",
    "suppliers",
    "Le serveur a accepté la lecture QUELMORADE.",
};

const char* const kSyncRequestPath = "/api/v1/caisse/bridge/sync-request";

QString tr8(const char* text) { return QString::fromUtf8(text); }

// Whole-string matches: a plain "$" would also accept a final line break.
bool validAccount(const QString& account)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9_.-]{1,39}")));
    return pattern.match(account).hasMatch();
}

bool validStockPassword(const QString& password)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]{4}")));
    return pattern.match(password).hasMatch();
}

bool validModulePassword(const QString& password)
{
    return password.size() >= 8 && password.size() <= 200;
}

QString accountHeader(const QString& account) { return account.trimmed().toLower(); }

// Deletes a QObject from the event loop: the reply and the timer may still be inside one of their
// own signals when the exchange resumes and ends.
struct LaterDeleter {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

struct RawAnswer {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// Error codes that QNetworkReply derives from an HTTP status of 400 or above (400 itself becomes
// ProtocolInvalidOperationError, 407 a proxy error): the answer itself is still there to read.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError)
        || error == QNetworkReply::ProtocolInvalidOperationError
        || error == QNetworkReply::ProxyAuthenticationRequiredError;
}

// A header value may not hold control characters: Qt writes a value as it is, so a line break in a
// password would end the header and start another one of the caller's making.
bool validHeaderValue(const QByteArray& value)
{
    for (const char byte : value) {
        const auto code = static_cast<unsigned char>(byte);
        if ((code < 0x20 && code != '\t') || code == 0x7f)
            return false;
    }
    return true;
}

// One request and its complete answer within the limit. The manager's transfer timeout only
// measures silence, so a server that trickles bytes would hold it forever: the limit is a timer
// over the whole exchange that aborts the reply.
QCoro::Task<RawAnswer> exchange(QPointer<QNetworkAccessManager> manager, QUrl url, QByteArray account,
                                QByteArray password, std::optional<QByteArray> body,
                                std::chrono::milliseconds limit)
{
    if (!manager)
        throw BridgeError(QStringLiteral("Network access is no longer available"));

    // The value itself stays out of the message: it may be the password.
    if (!validHeaderValue(account))
        throw BridgeError(QStringLiteral("Invalid character in the HTTP header X-Account"));
    if (!validHeaderValue(password))
        throw BridgeError(QStringLiteral("Invalid character in the HTTP header X-Account-Password"));

    QNetworkRequest request(url);
    request.setRawHeader("X-Account", account);
    request.setRawHeader("X-Account-Password", password);
    // One request to the configured server: following a redirect would hand the account headers
    // to whatever host the answer names.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (body)
        request.setRawHeader("Content-Type", "application/json");

    std::unique_ptr<QNetworkReply, LaterDeleter> reply(body ? manager->post(request, *body) : manager->get(request));
    auto timedOut = std::make_shared<bool>(false);
    std::unique_ptr<QTimer, LaterDeleter> timer(new QTimer);
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, reply.get(), [target = reply.get(), timedOut] {
        *timedOut = true;
        target->abort();
    });
    timer->start(limit);

    co_await reply.get();
    timer->stop();

    if (*timedOut)
        throw BridgeError(QStringLiteral("Operation timed out"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (!status.isValid() || (error != QNetworkReply::NoError && (status.toInt() < 400 || !isStatusError(error))))
        throw BridgeError(reply->errorString());

    RawAnswer answer;
    answer.status = status.toInt();
    answer.contentType = reply->rawHeader("Content-Type");
    answer.body = reply->readAll();
    co_return answer;
}

// Decodes bytes in the named character set; nullopt when they do not decode in it.
std::optional<QString> decodeIn(const QByteArray& bytes, const QByteArray& charset)
{
    const QByteArray name = charset.toLower();
    if (name == "iso-8859-1" || name == "iso8859-1" || name == "iso_8859-1" || name == "latin1"
        || name == "latin-1" || name == "l1" || name == "cp819" || name == "ibm819")
        return QString::fromLatin1(bytes);
    if (name == "us-ascii" || name == "ascii") {
        for (const char byte : bytes) {
            if (static_cast<unsigned char>(byte) > 0x7f)
                return std::nullopt;
        }
        return QString::fromLatin1(bytes);
    }
    const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForName(name.constData());
    // A character set unknown here falls back to the HTTP default rather than losing the answer.
    if (!encoding)
        return QString::fromLatin1(bytes);
    QStringDecoder decoder(*encoding);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The media type and the charset parameter of a Content-Type value.
std::pair<QByteArray, QByteArray> splitContentType(const QByteArray& contentType)
{
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray media = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        charset = parameter.mid(equals + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
    }
    return {media, charset};
}

const Json* field(const std::optional<Json>& value, const char* key)
{
    return value ? member(*value, key) : nullptr;
}

QString textOfField(const std::optional<Json>& value, const char* key)
{
    const Json* found = field(value, key);
    return found ? textOf(*found) : QString();
}

} // namespace

VpsSync::VpsSync(QNetworkAccessManager* manager)
{
    if (!manager) {
        m_owned = std::make_unique<QNetworkAccessManager>();
        manager = m_owned.get();
    }
    m_manager = manager;
}

VpsSync::~VpsSync() = default;

void VpsSync::close()
{
    // Closed first: an aborted exchange resumes its caller at once, which may go on to the next
    // push.
    m_closed = true;
    if (!m_manager)
        return;
    const QList<QNetworkReply*> replies = m_manager->findChildren<QNetworkReply*>();
    for (const QPointer<QNetworkReply> reply : replies) {
        if (reply && reply->isRunning())
            reply->abort();
    }
}

std::optional<Json> VpsSync::decodeBody(const QByteArray& body, const QByteArray& contentType, QString* why)
{
    auto [media, charset] = splitContentType(contentType);
    if (charset.isEmpty()) {
        const bool json = media == "application/json" || media.endsWith("+json");
        charset = json ? QByteArrayLiteral("utf-8") : QByteArrayLiteral("iso-8859-1");
    }
    const std::optional<QString> text = decodeIn(body, charset);
    if (!text) {
        if (why)
            *why = QStringLiteral("The answer is not valid %1 text").arg(QString::fromLatin1(charset));
        return std::nullopt;
    }
    try {
        return parseJson(text->toUtf8());
    } catch (const Json::exception& failure) {
        if (why)
            *why = QString::fromUtf8(failure.what());
        return std::nullopt;
    }
}

QCoro::Task<QString> VpsSync::push(BridgeConfig config, std::shared_ptr<const Snapshot> snapshot)
{
    if (!snapshot)
        throw BridgeError(QStringLiteral("Aucune lecture Sage à envoyer."));
    QByteArray body = snapshot->toJsonBytes();
    co_return co_await _push(Module::Stock, std::move(config), std::move(body));
}

QCoro::Task<QString> VpsSync::pushCash(BridgeConfig config, Json payload)
{
    QByteArray body = dumpCompact(payload);
    co_return co_await _push(Module::Cash, std::move(config), std::move(body));
}

QCoro::Task<QString> VpsSync::pushTransit(BridgeConfig config, Json payload)
{
    QByteArray body = dumpCompact(payload);
    co_return co_await _push(Module::Transit, std::move(config), std::move(body));
}

QCoro::Task<QString> VpsSync::_push(Module module, BridgeConfig config, QByteArray body)
{
    const PushKind& kind = module == Module::Stock ? kStock : module == Module::Cash ? kCash : kTransit;
    QString account;
    QString password;
    switch (module) {
    case Module::Stock:
        account = config.account;
        password = config.accountPassword;
        break;
    case Module::Cash:
        account = config.cashAccount;
        password = config.cashPassword;
        break;
    case Module::Transit:
        account = config.transitAccount;
        password = config.transitPassword;
        break;
    }

    account = accountHeader(account);
    if (!validAccount(account))
        throw BridgeError(tr8(kind.badAccount));
    if (module == Module::Stock ? !validStockPassword(password) : !validModulePassword(password))
        throw BridgeError(tr8(kind.badPassword));

    const QUrl url = requestAddress(config.vpsUrl, QString::fromLatin1(kind.path), module != Module::Stock,
                                    m_serverIpv4, m_defaultServerUrl);
    if (!isSecureTransport(url))
        throw BridgeError(tr8(kind.insecure));

    // Nothing of this object is used past the first suspension: the owner may be gone by then.
    const std::chrono::milliseconds limit = module == Module::Stock ? m_limits.stock : m_limits.modules;
    // Taken before the co_await: GCC 12 destroys a conditional's temporary twice inside one.
    QPointer<QNetworkAccessManager> manager;
    if (!m_closed)
        manager = m_manager;
    const RawAnswer raw = co_await exchange(manager, url, account.toUtf8(), password.toUtf8(), std::move(body), limit);

    const std::optional<Json> value = decodeBody(raw.body, raw.contentType);
    if (raw.status < 400) {
        const Json* success = field(value, "success");
        if (success && success->is_boolean() && success->get<bool>())
            co_return tr8(kind.successText)
                .arg(textOfField(value, kind.firstCount), textOfField(value, kind.secondCount));
        co_return tr8(kind.acceptedText);
    }
    const Json* detail = field(value, "detail");
    if (detail && detail->is_string())
        throw BridgeError(toQt(detail->get<std::string>()));
    throw BridgeError(QStringLiteral("Le serveur a répondu %1.").arg(raw.status));
}

QCoro::Task<std::int64_t> VpsSync::cashSyncRequest(BridgeConfig config)
{
    const QUrl url = requestAddress(config.vpsUrl, QString::fromLatin1(kSyncRequestPath), true, m_serverIpv4,
                                    m_defaultServerUrl);
    if (!isSecureTransport(url))
        throw BridgeError(tr8(kCash.insecure));

    const QByteArray account = accountHeader(config.cashAccount).toUtf8();
    const QByteArray password = config.cashPassword.toUtf8();
    QPointer<QNetworkAccessManager> manager;
    if (!m_closed)
        manager = m_manager;
    const RawAnswer raw = co_await exchange(manager, url, account, password, std::nullopt, m_limits.request);

    QString why;
    const std::optional<Json> value = decodeBody(raw.body, raw.contentType, &why);
    if (!value)
        throw BridgeError(why);

    const QString unreadable = QStringLiteral("Demande BRUNAVELT illisible.");
    if (raw.status < 400 && value->is_object()) {
        const Json* pending = member(*value, "pending");
        if (!pending || !pending->is_boolean() || !pending->get<bool>())
            co_return 0;
        const Json* id = member(*value, "request_id");
        if (!id)
            co_return 0;
        if (id->is_number_unsigned()) {
            const std::uint64_t number = id->get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                co_return static_cast<std::int64_t>(number);
        } else if (id->is_number_integer()) {
            co_return id->get<std::int64_t>();
        } else if (id->is_number_float()) {
            const double truncated = std::trunc(id->get<double>());
            // 2^63 is exactly representable; anything from there on has no int64 form.
            if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)
                co_return static_cast<std::int64_t>(truncated);
        }
        throw BridgeError(unreadable);
    }
    if (value->is_object()) {
        const Json* detail = member(*value, "detail");
        if (detail)
            throw BridgeError(textOf(*detail));
        throw BridgeError(QStringLiteral("Demande BRUNAVELT refusée."));
    }
    throw BridgeError(unreadable);
}

} // namespace mervantole
