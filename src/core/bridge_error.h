#pragma once

#include <QString>

#include <stdexcept>

namespace mervantole {

// A failure meant for the user: what() is the French message in UTF-8.
class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const QString& message)
        : std::runtime_error(message.toUtf8().toStdString())
        , m_message(message)
    {
    }

    const QString& message() const { return m_message; }

private:
    QString m_message;
};

} // namespace mervantole
