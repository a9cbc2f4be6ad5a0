// A stand-in for the app library: a plain view and the app's presence sequence over the
// messenger, with a record of what it was given and answered, for the host's desktop test.
//
//   MERVANTOLE_TEST_RECORD       file that receives one JSON object per line
//   MERVANTOLE_TEST_NO_VIEW      when set, the entry returns no view
//   MERVANTOLE_TEST_NO_PRESENCE  when set, the presence sequence is not sent
//   MERVANTOLE_TEST_QUIT_MS      the view's teardown keeps the event loop running this long, as an
//                                app waiting for its threads and connections to end does
//   MERVANTOLE_TEST_CHILD        when set, a child process is left running (`sleep`, as sqlcmd
//                                would be), its id recorded: it must not inherit the host's lock

#include "presence_channel.h"

#include <QEventLoop>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <vector>

using namespace mervantole::presence;

namespace {

void record(const QJsonObject& entry)
{
    const QString path = qEnvironmentVariable("MERVANTOLE_TEST_RECORD");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::Append))
        file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
}

QString kindName(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Success:
        return QStringLiteral("success");
    case ReplyKind::Error:
        return QStringLiteral("error");
    case ReplyKind::NotImplemented:
        break;
    }
    return QStringLiteral("notImplemented");
}

class DoubleView : public QWidget {
public:
    DoubleView()
    {
        setObjectName(QStringLiteral("testDoubleView"));
        setAutoFillBackground(true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* side = new QLabel(QStringLiteral("MERVANTOLE"));
        side->setFixedWidth(240);
        side->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        side->setMargin(24);
        side->setStyleSheet(QStringLiteral("background:#1E2430;color:#FFC857;font-weight:bold;font-size:22px;"));
        auto* content = new QLabel(QStringLiteral("App d'essai du pont : fenêtre et icône de la zone de notification"));
        content->setAlignment(Qt::AlignCenter);
        content->setStyleSheet(QStringLiteral("background:#F4F1EA;color:#1E2430;font-size:18px;"));
        row->addWidget(side);
        row->addWidget(content, 1);
    }
    ~DoubleView() override
    {
        const int quitMs = qEnvironmentVariableIntValue("MERVANTOLE_TEST_QUIT_MS");
        if (quitMs > 0) {
            record({{QStringLiteral("event"), QStringLiteral("viewTearingDown")}});
            QEventLoop loop;
            QTimer::singleShot(quitMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        record({{QStringLiteral("event"), QStringLiteral("viewDestroyed")}});
    }

protected:
    void showEvent(QShowEvent*) override { record({{QStringLiteral("event"), QStringLiteral("viewShown")}}); }
};

struct Step {
    QString method;
    std::optional<bool> argument;
};

// Each call waits for the previous answer, as the app's own sequence does.
void runSteps(QPointer<QWidget> owner, Messenger* messenger, std::vector<Step> steps, std::size_t index)
{
    if (!owner || index >= steps.size()) {
        record({{QStringLiteral("event"), QStringLiteral("sequenceDone")}});
        return;
    }
    const Step step = steps[index];
    messenger->send(channelName(), encodeMethodCall({step.method, step.argument}),
                    [owner, messenger, steps, index, step](const QByteArray& bytes) {
                        const Reply reply = decodeReply(bytes);
                        QJsonObject entry{{QStringLiteral("event"), QStringLiteral("reply")},
                                          {QStringLiteral("method"), step.method},
                                          {QStringLiteral("kind"), kindName(reply.kind)}};
                        if (reply.value)
                            entry.insert(QStringLiteral("value"), *reply.value);
                        if (!reply.errorCode.isEmpty())
                            entry.insert(QStringLiteral("errorCode"), reply.errorCode);
                        record(entry);
                        runSteps(owner, messenger, steps, index + 1);
                    });
}

} // namespace

extern "C" Q_DECL_EXPORT QWidget* mervantole_app_main(int argc, const char* const* argv, Messenger* messenger)
{
    QJsonArray arguments;
    bool background = false;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromUtf8(argv[i]));
        background = background || QByteArray(argv[i]) == "--background";
    }
    record({{QStringLiteral("event"), QStringLiteral("arguments")}, {QStringLiteral("arguments"), arguments},
            {QStringLiteral("terminated"), argv[argc] == nullptr}});

    if (qEnvironmentVariableIsSet("MERVANTOLE_TEST_CHILD")) {
        qint64 pid = 0;
        if (QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("120")}, QString(), &pid))
            record({{QStringLiteral("event"), QStringLiteral("child")}, {QStringLiteral("pid"), pid}});
    }
    if (qEnvironmentVariableIsSet("MERVANTOLE_TEST_NO_VIEW"))
        return nullptr;
    auto* view = new DoubleView;
    if (qEnvironmentVariableIsSet("MERVANTOLE_TEST_NO_PRESENCE"))
        return view;

    // The real app starts its sequence once its configuration has loaded, after the loop runs;
    // the calls past the sequence check the host's other answers.
    std::vector<Step> steps{{QStringLiteral("installTray"), std::nullopt},
                            {QStringLiteral("preventClose"), true},
                            {background ? QStringLiteral("hide") : QStringLiteral("show"), std::nullopt},
                            {QStringLiteral("installTray"), std::nullopt},
                            {QStringLiteral("preventClose"), std::nullopt},
                            {QStringLiteral("openSettings"), std::nullopt}};
    QPointer<QWidget> owner(view);
    QTimer::singleShot(0, view, [owner, messenger, steps] { runSteps(owner, messenger, steps, 0); });
    return view;
}
