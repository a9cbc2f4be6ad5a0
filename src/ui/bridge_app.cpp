#include "ui/bridge_app.h"

#include "catalogue/catalogue.h"
#include "core/format.h"
#include "core/models.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <utility>

namespace mervantole {

// ---------------------------------------------------------------------------------------------
// Small widgets of the pages.

// The on/off switch: a checkable button painted as a track with a knob.
class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(QWidget* parent = nullptr)
        : QAbstractButton(parent)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override { return {52, 32}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const Theme& theme = mervantoleTheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track(4, 5, 44, 22);
        QColor trackColour = isChecked() ? theme.primary : QColor(0xC9, 0xD0, 0xDA);
        if (!isEnabled())
            trackColour.setAlphaF(isChecked() ? 0.45 : 0.6);
        if (hasFocus()) {
            painter.setPen(QPen(theme.accent, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(track.adjusted(-3, -3, 3, 3), 14, 14);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(trackColour);
        painter.drawRoundedRect(track, 11, 11);
        const qreal knob = 16;
        const qreal x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
        painter.setBrush(QColor(0, 0, 0, 40));
        painter.drawEllipse(QRectF(x, track.top() + 4, knob, knob));
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
    }
};

// A switch with its label and an optional second line; the whole row toggles it.
class SwitchRow : public QWidget {
public:
    SwitchRow(const QString& title, const QString& secondLine, QWidget* parent = nullptr)
        : QWidget(parent)
        , toggle(new ToggleSwitch)
        , m_title(new QLabel(title))
        , m_secondLine(new QLabel)
    {
        m_title->setProperty("role", "switchTitle");
        m_title->setWordWrap(true);
        m_secondLine->setProperty("role", "switchHint");
        m_secondLine->setWordWrap(true);
        toggle->setAccessibleName(title);
        auto* texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(2);
        texts->addWidget(m_title);
        texts->addWidget(m_secondLine);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(16);
        row->addLayout(texts, 1);
        row->addWidget(toggle, 0, Qt::AlignTop);
        setCursor(Qt::PointingHandCursor);
        setSecondLine(secondLine);
    }

    void setSecondLine(const QString& text)
    {
        m_secondLine->setText(text);
        m_secondLine->setVisible(!text.isEmpty());
        toggle->setAccessibleDescription(text);
    }
    QString secondLine() const { return m_secondLine->isVisible() ? m_secondLine->text() : QString(); }

    ToggleSwitch* const toggle;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && toggle->isEnabled())
            toggle->click();
    }

private:
    QLabel* m_title;
    QLabel* m_secondLine;
};

// The drop-down list with a drawn chevron, as the style sheet leaves the arrow to us.
class Picker : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QComboBox::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Theme& theme = mervantoleTheme();
        painter.setPen(QPen(isEnabled() ? theme.mutedText : theme.outline, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF centre(width() - 22, height() / 2.0);
        const QPointF chevron[] = {centre + QPointF(-5, -2.5), centre + QPointF(0, 2.5), centre + QPointF(5, -2.5)};
        painter.drawPolyline(chevron, 3);
    }
};

// A text input with its label kept visible above it, and an optional helper line and counter.
class InputField : public QWidget {
public:
    InputField(const QString& label, bool obscured, QWidget* parent = nullptr)
        : QWidget(parent)
        , edit(new QLineEdit)
        , m_caption(new QLabel(label))
    {
        m_caption->setProperty("role", "fieldLabel");
        m_caption->setBuddy(edit);
        edit->setAccessibleName(label);
        if (obscured)
            edit->setEchoMode(QLineEdit::Password);
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(5);
        m_layout->addWidget(m_caption);
        m_layout->addWidget(edit);
    }

    // Account names: no automatic capitals or word suggestions from an input method.
    void plainName() { edit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText); }

    void addHelper(const QString& text, int limit)
    {
        auto* helper = new QLabel(text);
        helper->setProperty("role", "helper");
        helper->setWordWrap(true);
        auto* counter = new QLabel;
        counter->setProperty("role", "counter");
        auto* row = new QHBoxLayout;
        row->setContentsMargins(2, 0, 2, 0);
        row->addWidget(helper, 1);
        row->addWidget(counter, 0, Qt::AlignTop);
        m_layout->addLayout(row);
        edit->setAccessibleDescription(text);
        // The limit stops typing, but never cuts a longer text the program put there (a stored
        // password from an older version): it follows such a text down as it is shortened.
        edit->setMaxLength(limit);
        QLineEdit* input = edit;
        const auto count = [input, counter, limit](const QString& typed) {
            counter->setText(QStringLiteral("%1/%2").arg(typed.size()).arg(limit));
            input->setMaxLength(std::max(limit, int(typed.size())));
        };
        connect(edit, &QLineEdit::textChanged, counter, count);
        count(edit->text());
    }

    QLineEdit* const edit;

private:
    QLabel* m_caption;
    QVBoxLayout* m_layout = nullptr;
};

// Lays its items out left to right and wraps them onto new rows when narrow; with `justify`
// every row is stretched over the full width.
class FlowLayout : public QLayout {
public:
    FlowLayout(bool justify, int spacing)
        : m_justify(justify)
        , m_spacing(spacing)
    {
        setContentsMargins(0, 0, 0, 0);
    }
    ~FlowLayout() override
    {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }

    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override
    {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        place(rect, true);
    }
    QSize sizeHint() const override
    {
        int width = 0;
        int height = 0;
        for (QLayoutItem* item : visibleItems()) {
            width += item->sizeHint().width() + (width > 0 ? m_spacing : 0);
            height = std::max(height, item->sizeHint().height());
        }
        return {width, height};
    }
    QSize minimumSize() const override
    {
        QSize size;
        for (QLayoutItem* item : visibleItems())
            size = size.expandedTo(item->minimumSize());
        return size;
    }

private:
    QList<QLayoutItem*> visibleItems() const
    {
        QList<QLayoutItem*> items;
        for (QLayoutItem* item : m_items)
            if (!item->isEmpty())
                items.append(item);
        return items;
    }

    int place(const QRect& rect, bool apply) const
    {
        const int available = std::max(1, rect.width());
        QList<QList<QLayoutItem*>> rows;
        int used = 0;
        for (QLayoutItem* item : visibleItems()) {
            const int width = std::min(item->sizeHint().width(), available);
            if (rows.isEmpty() || used + m_spacing + width > available) {
                rows.append({item});
                used = width;
            } else {
                rows.last().append(item);
                used += m_spacing + width;
            }
        }
        int y = rect.y();
        for (const QList<QLayoutItem*>& row : rows) {
            int natural = 0;
            int height = 0;
            for (QLayoutItem* item : row) {
                natural += std::min(item->sizeHint().width(), available);
                height = std::max(height, item->sizeHint().height());
            }
            const int free = available - natural - m_spacing * int(row.size() - 1);
            int x = rect.x();
            int given = 0;
            for (int i = 0; i < row.size(); ++i) {
                int width = std::min(row[i]->sizeHint().width(), available);
                if (m_justify && free > 0) {
                    // Share the free width in proportion, the last item taking the rounding rest.
                    const int extra = i + 1 == row.size() ? free - given : free * width / std::max(1, natural);
                    given += extra;
                    width += extra;
                }
                if (apply)
                    row[i]->setGeometry(QRect(x, y, width, height));
                x += width + m_spacing;
            }
            y += height + m_spacing;
        }
        return rows.isEmpty() ? 0 : y - m_spacing - rect.y();
    }

    QList<QLayoutItem*> m_items;
    bool m_justify;
    int m_spacing;
};

namespace {

QLabel* textLabel(const QString& text, const char* role, bool wrap = true)
{
    auto* label = new QLabel(text);
    label->setProperty("role", role);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    // A style-sheet padding gives the label a frame, and a framed label indents its text.
    label->setIndent(0);
    return label;
}

void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// A page: a vertically scrolling column of limited width on the page background.
QScrollArea* scrollingPage(QWidget* content)
{
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setProperty("role", "page");
    // Tabbing goes straight to the controls; the area still scrolls the focused one into view.
    area->setFocusPolicy(Qt::NoFocus);
    if (content)
        area->setWidget(content);
    return area;
}

QWidget* column(QVBoxLayout** inner)
{
    auto* page = new QWidget;
    page->setProperty("role", "page");
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(48, 36, 48, 48);
    outer->setSpacing(0);
    auto* body = new QWidget;
    body->setMaximumWidth(880);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    outer->addWidget(body, 1);
    outer->addStretch(0);
    *inner = layout;
    return page;
}

QString trimmedText(const QLineEdit* edit)
{
    // QChar::isSpace is Unicode's White_Space: the no-break space is trimmed as well.
    return edit->text().trimmed();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// BridgeApp

BridgeApp BridgeApp::fromArguments(int argc, const char* const* argv)
{
    BridgeApp app;
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "--background") == 0)
            app.background = true;
    return app;
}

BridgeAppState* BridgeApp::createState(presence::Messenger* messenger, QWidget* parent) const
{
    return new BridgeAppState(*this, messenger, parent);
}

// ---------------------------------------------------------------------------------------------
// BridgeAppState: shell

BridgeAppState::BridgeAppState(BridgeApp app, presence::Messenger* messenger, QWidget* parent)
    : QWidget(parent)
    , app(app)
    , controller(*new BridgeController)
    , tray(messenger)
{
    setObjectName(QStringLiteral("bridgeRoot"));
    setWindowTitle(QStringLiteral("MERVANTOLE Bridge"));
    // The toolkit's own texts (context menus of the inputs) stay in US English.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setAutoFillBackground(true);
    applyMervantoleTheme(this);

    auto* shell = new QHBoxLayout(this);
    shell->setContentsMargins(0, 0, 0, 0);
    shell->setSpacing(0);
    shell->addWidget(_sidePanel());
    shell->addWidget(_page(), 1);
    _refresh();
}

BridgeAppState::~BridgeAppState()
{
    if (m_subscription != 0)
        controller.unsubscribe(m_subscription);
    controller.retire();
}

void BridgeAppState::initialise()
{
    if (m_initialised)
        return;
    m_initialised = true;
    m_subscription = controller.subscribe([this] { _onChange(); });
    auto started = controller.start();
    Q_UNUSED(started);
}

void BridgeAppState::_onChange()
{
    if (controller.loaded && !fieldsFilled) {
        const BridgeConfig& config = controller.config;
        serverInput->setText(config.server);
        usernameInput->setText(config.username);
        passwordInput->setText(config.password);
        vpsUrlInput->setText(config.vpsUrl);
        accountInput->setText(config.account);
        accountPasswordInput->setMaxLength(std::max(accountPasswordInput->maxLength(), int(config.accountPassword.size())));
        accountPasswordInput->setText(config.accountPassword);
        cashAccountInput->setText(config.cashAccount);
        cashPasswordInput->setText(config.cashPassword);
        cashEnabled = config.cashEnabled;
        transitAccountInput->setText(config.transitAccount);
        transitPasswordInput->setText(config.transitPassword);
        transitEnabled = config.transitEnabled;
        intervalInput->setText(QString::number(config.intervalSeconds));
        lanPortInput->setText(QString::number(config.lanPort));
        database = config.database;
        windowsAuth = config.windowsAuth;
        autoSync = config.autoSync;
        launchAtStartup = config.launchAtStartup;
        lanEnabled = config.lanEnabled;
        fieldsFilled = true;
    }
    if (controller.loaded && !presenceInstalled) {
        // Set before the first call, so that a notification arriving meanwhile starts nothing.
        presenceInstalled = true;
        auto sequence = _silently(_installPresence());
        Q_UNUSED(sequence);
    }
    _refresh();
}

QCoro::Task<void> BridgeAppState::_installPresence()
{
    QPointer<BridgeAppState> self(this);
    co_await tray.installTray();
    if (!self)
        co_return;
    co_await tray.setPreventClose();
    if (!self)
        co_return;
    if (app.background)
        co_await tray.hideBridgeWindow();
    else
        co_await tray.showBridgeWindow();
    if (!self)
        co_return;
    if (controller.config.launchAtStartup)
        co_await TrayHost::registerLaunchAtStartup(true);
}

QCoro::Task<void> BridgeAppState::_silently(QCoro::Task<void> work)
{
    try {
        co_await std::move(work);
    } catch (const std::exception& failure) {
        // Without the host's presence the program still reads and serves; the user is not told.
        qWarning("Présence de la fenêtre : %s", failure.what());
    } catch (...) {
        qWarning("Présence de la fenêtre : échec");
    }
}

void BridgeAppState::setPage(int index)
{
    if (index == pageIndex)
        return;
    pageIndex = index;
    _refresh();
}

QWidget* BridgeAppState::_sidePanel()
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("sidePanel"));
    panel->setFixedWidth(248);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    auto* brand = new QLabel(QStringLiteral("MERVANTOLE"));
    brand->setObjectName(QStringLiteral("brand"));
    layout->addWidget(brand);
    layout->addWidget(_nav(QStringLiteral("Connexion"), 0));
    layout->addWidget(_nav(QStringLiteral("Aperçu"), 1));
    layout->addWidget(_nav(QStringLiteral("Journal"), 2));
    layout->addStretch(1);

    auto* notice = new QLabel(QStringLiteral("Lecture seule. Sage n'est pas modifié."));
    notice->setObjectName(QStringLiteral("readOnlyNotice"));
    notice->setWordWrap(true);
    layout->addWidget(notice);
    return panel;
}

QPushButton* BridgeAppState::_nav(const QString& label, int index)
{
    auto* entry = new QPushButton(label);
    entry->setProperty("nav", true);
    entry->setProperty("current", false);
    entry->setAccessibleName(label);
    entry->setCursor(Qt::PointingHandCursor);
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(entry, &QPushButton::clicked, this, [this, index] { setPage(index); });
    m_navEntries.push_back(entry);
    return entry;
}

QWidget* BridgeAppState::_page()
{
    m_pages = new QStackedWidget;
    m_pages->addWidget(scrollingPage(_connectionPage()));
    m_previewArea = scrollingPage(nullptr);
    m_pages->addWidget(m_previewArea);
    m_journalArea = scrollingPage(nullptr);
    m_pages->addWidget(m_journalArea);
    return m_pages;
}

QLabel* BridgeAppState::_status(const QString& text)
{
    return textLabel(text, "status");
}

QFrame* BridgeAppState::_box(QLayout* content)
{
    auto* box = new QFrame;
    box->setProperty("role", "box");
    content->setContentsMargins(24, 22, 24, 24);
    box->setLayout(content);
    return box;
}

QPushButton* BridgeAppState::_button(const QString& label, const char* kind)
{
    auto* button = new QPushButton(label);
    button->setProperty("kind", kind);
    button->setAccessibleName(label);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

void BridgeAppState::_refresh()
{
    const int shown = pageIndex == 1 || pageIndex == 2 ? pageIndex : 0;
    for (int i = 0; i < int(m_navEntries.size()); ++i) {
        QPushButton* entry = m_navEntries[size_t(i)];
        if (entry->property("current").toBool() != (i == shown)) {
            entry->setProperty("current", i == shown);
            repolish(entry);
        }
    }
    m_pages->setCurrentIndex(shown);

    _refreshConnection();

    if (!m_previewBuilt || m_previewFor != controller.snapshot) {
        m_previewBuilt = true;
        m_previewFor = controller.snapshot;
        m_previewArea->setWidget(_preview());
        m_previewArea->widget()->show();
    }
    if (!m_journalShown || *m_journalShown != controller.journal) {
        m_journalShown = controller.journal;
        m_journalArea->setWidget(_journal());
        m_journalArea->widget()->show();
    }
}

void BridgeAppState::_launch(QCoro::Task<void> work)
{
    auto running = _guarded(QPointer<BridgeAppState>(this), std::move(work));
    Q_UNUSED(running);
}

QCoro::Task<void> BridgeAppState::_guarded(QPointer<BridgeAppState> self, QCoro::Task<void> work)
{
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    // Saving the file or registering the start-up entry failed: the controller's guard never saw
    // it, so it is journaled here rather than lost.
    if (failure && self)
        self->controller.note(BridgeController::_clean(failure));
}

// ---------------------------------------------------------------------------------------------
// Connection page

QWidget* BridgeAppState::_connectionPage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = column(&layout);

    layout->addWidget(textLabel(QStringLiteral("Pont Sage"), "title", false));
    layout->addWidget(textLabel(
        QStringLiteral("Ce PC lit une société Sage. Le compte choisi ici est le seul qui peut voir ce stock sur le téléphone."),
        "lead"));

    m_progress = new QProgressBar;
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(QStringLiteral("Opération en cours"));
    QSizePolicy keepPlace = m_progress->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_progress->setSizePolicy(keepPlace);
    layout->addWidget(m_progress);

    auto* statuses = new QVBoxLayout;
    statuses->setSpacing(4);
    m_sageStatus = _status(controller.sageStatus);
    m_serverStatus = _status(controller.serverStatus);
    m_cashStatus = _status(controller.cashStatus);
    m_transitStatus = _status(controller.transitStatus);
    m_lanStatus = _status(QString());
    m_errorLine = textLabel(QString(), "error");
    m_errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (QLabel* line : {m_sageStatus, m_serverStatus, m_cashStatus, m_transitStatus, m_lanStatus, m_errorLine})
        statuses->addWidget(line);
    layout->addLayout(statuses);

    // Database panel.
    auto* databasePanel = new QVBoxLayout;
    databasePanel->setSpacing(14);
    auto* server = new InputField(QStringLiteral("Serveur SQL"), false);
    serverInput = server->edit;
    databasePanel->addWidget(server);
    auto* instances = new QWidget;
    m_instanceRow = new FlowLayout(false, 8);
    instances->setLayout(m_instanceRow);
    databasePanel->addWidget(instances);

    m_databasePicker = new Picker;
    m_databasePicker->setAccessibleName(QStringLiteral("Société Sage"));
    m_databasePicker->setPlaceholderText(QStringLiteral("Société Sage"));
    m_databasePicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_databasePicker->setMinimumContentsLength(12);
    m_databasePicker->setCursor(Qt::PointingHandCursor);
    connect(m_databasePicker, &QComboBox::activated, this, [this](int index) {
        database = index >= 0 ? m_databasePicker->itemText(index) : QString();
        _refresh();
    });
    databasePanel->addWidget(m_databasePicker);

    m_windowsAuthSwitch = new SwitchRow(QStringLiteral("Authentification Windows"), QString());
    connect(m_windowsAuthSwitch->toggle, &QAbstractButton::clicked, this, [this](bool on) {
        windowsAuth = on;
        _refresh();
    });
    databasePanel->addWidget(m_windowsAuthSwitch);
    m_usernameField = new InputField(QStringLiteral("Utilisateur SQL"), false);
    usernameInput = m_usernameField->edit;
    databasePanel->addWidget(m_usernameField);
    m_passwordField = new InputField(QStringLiteral("Mot de passe SQL"), true);
    passwordInput = m_passwordField->edit;
    databasePanel->addWidget(m_passwordField);

    auto* actions = new QWidget;
    auto* actionRow = new FlowLayout(true, 10);
    actions->setLayout(actionRow);
    auto* list = _button(QStringLiteral("Lister les sociétés"), "outlined");
    auto* test = _button(QStringLiteral("Essayer la connexion"), "outlined");
    auto* readAndSend = _button(QStringLiteral("Lire et envoyer"), "filled");
    actionRow->addWidget(list);
    actionRow->addWidget(test);
    actionRow->addWidget(readAndSend);
    databasePanel->addSpacing(4);
    databasePanel->addWidget(actions);
    layout->addWidget(_box(databasePanel));

    // Server and modules panel.
    auto* modules = new QVBoxLayout;
    modules->setSpacing(14);
    modules->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* vps = new InputField(QStringLiteral("Serveur MERVANTOLE"), false);
    vpsUrlInput = vps->edit;
    modules->addWidget(vps);
    auto* account = new InputField(QStringLiteral("Compte magasinier existant"), false);
    account->plainName();
    accountInput = account->edit;
    modules->addWidget(account);
    auto* accountPassword = new InputField(QStringLiteral("Mot de passe"), true);
    accountPassword->addHelper(QStringLiteral("4 lettres ou chiffres. Le téléphone utilise les mêmes."), 4);
    accountPasswordInput = accountPassword->edit;
    modules->addWidget(accountPassword);
    auto* interval = new InputField(QStringLiteral("Lecture automatique, en secondes"), false);
    intervalInput = interval->edit;
    intervalInput->setText(QStringLiteral("60"));
    modules->addWidget(interval);

    modules->addWidget(textLabel(QStringLiteral("BRUNAVELT"), "heading", false));
    m_cashSwitch = new SwitchRow(QStringLiteral("Activer un compte caisse distinct"),
                                 QStringLiteral("Les comptes magasinier existants restent inchangés. Les documents de "
                                                "vente et les clients sont lus en lecture seule."));
    connect(m_cashSwitch->toggle, &QAbstractButton::clicked, this, [this](bool on) {
        cashEnabled = on;
        // The cash module needs the bridge running and reading; both stay on when it goes off.
        if (on) {
            autoSync = true;
            launchAtStartup = true;
        }
        _refresh();
    });
    modules->addWidget(m_cashSwitch);
    m_cashAccountField = new InputField(QStringLiteral("Compte BRUNAVELT"), false);
    m_cashAccountField->plainName();
    cashAccountInput = m_cashAccountField->edit;
    modules->addWidget(m_cashAccountField);
    m_cashPasswordField = new InputField(QStringLiteral("Mot de passe BRUNAVELT (8 caractères minimum)"), true);
    cashPasswordInput = m_cashPasswordField->edit;
    modules->addWidget(m_cashPasswordField);

    modules->addWidget(textLabel(QStringLiteral("QUELMORADE"), "heading", false));
    m_transitSwitch = new SwitchRow(QStringLiteral("Activer un compte transit distinct"),
                                    QStringLiteral("Les articles et fournisseurs Sage sont publiés pour les "
                                                   "utilisateurs QUELMORADE."));
    connect(m_transitSwitch->toggle, &QAbstractButton::clicked, this, [this](bool on) {
        transitEnabled = on;
        _refresh();
    });
    modules->addWidget(m_transitSwitch);
    m_transitAccountField = new InputField(QStringLiteral("Compte principal QUELMORADE"), false);
    m_transitAccountField->plainName();
    transitAccountInput = m_transitAccountField->edit;
    modules->addWidget(m_transitAccountField);
    m_transitPasswordField = new InputField(QStringLiteral("Mot de passe QUELMORADE (8 caractères minimum)"), true);
    transitPasswordInput = m_transitPasswordField->edit;
    modules->addWidget(m_transitPasswordField);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setStyleSheet(QStringLiteral("color: #E0E5EC;"));
    modules->addWidget(separator);

    m_autoSyncSwitch = new SwitchRow(QStringLiteral("Synchroniser automatiquement"), QString());
    connect(m_autoSyncSwitch->toggle, &QAbstractButton::clicked, this, [this](bool on) {
        autoSync = on;
        _refresh();
    });
    modules->addWidget(m_autoSyncSwitch);
    m_launchSwitch = new SwitchRow(QStringLiteral("Démarrer avec Windows"),
                                   QStringLiteral("Le pont reste actif dans les icônes masquées, sans ouvrir la fenêtre."));
    connect(m_launchSwitch->toggle, &QAbstractButton::clicked, this,
            [this](bool on) { _launch(_setLaunchAtStartup(on)); });
    modules->addWidget(m_launchSwitch);
    m_lanSwitch = new SwitchRow(QStringLiteral("Autoriser le téléphone sur le réseau local"), QString());
    connect(m_lanSwitch->toggle, &QAbstractButton::clicked, this, [this](bool on) {
        lanEnabled = on;
        _refresh();
    });
    modules->addWidget(m_lanSwitch);
    m_lanPortField = new InputField(QStringLiteral("Port local"), false);
    lanPortInput = m_lanPortField->edit;
    lanPortInput->setText(QStringLiteral("8120"));
    modules->addWidget(m_lanPortField);

    auto* save = _button(QStringLiteral("Enregistrer le pont"), "filled");
    auto* readAndSendToo = _button(QStringLiteral("Lire et envoyer"), "filled");
    modules->addSpacing(4);
    modules->addWidget(save);
    modules->addWidget(readAndSendToo);
    layout->addWidget(_box(modules));
    layout->addStretch(1);

    for (QLineEdit* edit : {vpsUrlInput, accountInput, accountPasswordInput, intervalInput, cashAccountInput,
                            cashPasswordInput, transitAccountInput, transitPasswordInput, lanPortInput})
        edit->setMinimumWidth(160);

    connect(list, &QPushButton::clicked, this,
            [this] { _launch(_run([this] { return controller.loadDatabases(); })); });
    connect(test, &QPushButton::clicked, this,
            [this] { _launch(_run([this] { return controller.testConnection(); })); });
    for (QPushButton* button : {readAndSend, readAndSendToo})
        connect(button, &QPushButton::clicked, this, [this] { _launch(_run([this] { return _readAndSend(); })); });
    connect(save, &QPushButton::clicked, this, [this] { _launch(_run([this] { return _saveBridge(); })); });
    m_actionButtons = {list, test, readAndSend, save, readAndSendToo};
    return page;
}

void BridgeAppState::_refreshConnection()
{
    const bool busy = controller.busy;
    m_progress->setVisible(busy);

    m_sageStatus->setText(controller.sageStatus);
    m_serverStatus->setText(controller.serverStatus);
    m_cashStatus->setText(controller.cashStatus);
    m_cashStatus->setVisible(cashEnabled);
    m_transitStatus->setText(controller.transitStatus);
    m_transitStatus->setVisible(transitEnabled);
    m_lanStatus->setText(
        QStringLiteral("Réseau local : http://%1:%2").arg(controller.lanHost).arg(controller.config.lanPort));
    m_lanStatus->setVisible(!controller.lanHost.isEmpty());
    m_errorLine->setText(controller.lastError.value_or(QString()));
    m_errorLine->setVisible(controller.lastError.has_value());

    _refreshInstances();
    _refreshDatabases();

    m_windowsAuthSwitch->toggle->setChecked(windowsAuth);
    m_usernameField->setVisible(!windowsAuth);
    m_passwordField->setVisible(!windowsAuth);

    m_cashSwitch->toggle->setChecked(cashEnabled);
    m_cashAccountField->setVisible(cashEnabled);
    m_cashPasswordField->setVisible(cashEnabled);
    m_transitSwitch->toggle->setChecked(transitEnabled);
    m_transitAccountField->setVisible(transitEnabled);
    m_transitPasswordField->setVisible(transitEnabled);

    // While the cash module is on, both show as on and cannot be changed.
    m_autoSyncSwitch->toggle->setChecked(autoSync || cashEnabled);
    m_autoSyncSwitch->toggle->setEnabled(!cashEnabled);
    m_autoSyncSwitch->setSecondLine(cashEnabled ? QStringLiteral("Toujours actif pour BRUNAVELT.") : QString());
    m_launchSwitch->toggle->setChecked(launchAtStartup || cashEnabled);
    m_launchSwitch->toggle->setEnabled(!cashEnabled);

    m_lanSwitch->toggle->setChecked(lanEnabled);
    m_lanPortField->setVisible(lanEnabled);

    for (QPushButton* button : m_actionButtons)
        button->setEnabled(!busy);
}

void BridgeAppState::_refreshInstances()
{
    if (m_shownInstances && *m_shownInstances == controller.instances)
        return;
    m_shownInstances = controller.instances;
    while (QLayoutItem* item = m_instanceRow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_instanceButtons.clear();
    QWidget* previous = serverInput;
    for (const QString& name : std::as_const(*m_shownInstances)) {
        auto* button = _button(name, "text");
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [this, name] { serverInput->setText(name); });
        m_instanceRow->addWidget(button);
        m_instanceButtons.push_back(button);
        // Keyboard order follows the page: the new buttons come right after "Serveur SQL".
        QWidget::setTabOrder(previous, button);
        previous = button;
    }
    m_instanceRow->parentWidget()->setVisible(!m_shownInstances->isEmpty());
}

void BridgeAppState::_refreshDatabases()
{
    const QStringList entries = _databaseEntries(controller.databases, database);
    QStringList current;
    for (int i = 0; i < m_databasePicker->count(); ++i)
        current.append(m_databasePicker->itemText(i));
    const QSignalBlocker quiet(m_databasePicker);
    if (current != entries) {
        m_databasePicker->clear();
        m_databasePicker->addItems(entries);
    }
    m_databasePicker->setCurrentIndex(database.isEmpty() ? -1 : int(entries.indexOf(database)));
    m_databasePicker->setEnabled(!entries.isEmpty());
    // The hint shown while nothing is chosen takes the muted colour.
    const bool empty = m_databasePicker->currentIndex() < 0;
    if (m_databasePicker->property("empty").toBool() != empty) {
        m_databasePicker->setProperty("empty", empty);
        repolish(m_databasePicker);
    }
}

QStringList BridgeAppState::_databaseEntries(const QStringList& databases, const QString& chosen)
{
    QStringList entries;
    for (const QString& name : databases)
        if (!entries.contains(name))
            entries.append(name);
    if (!chosen.isEmpty() && !entries.contains(chosen))
        entries.append(chosen);
    return entries;
}

std::optional<int> BridgeAppState::_integer(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^([+-]?)(?:0[xX]([0-9A-Fa-f]+)|([0-9]+))$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qulonglong magnitude = match.hasCaptured(2) ? match.captured(2).toULongLong(&ok, 16)
                                                      : match.captured(3).toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    if (match.captured(1) == QLatin1String("-")) {
        if (magnitude > 2147483648ULL)
            return std::nullopt;
        return int(-qint64(magnitude));
    }
    if (magnitude > 2147483647ULL)
        return std::nullopt;
    return int(magnitude);
}

void BridgeAppState::_collect()
{
    BridgeConfig& config = controller.config;
    config.server = trimmedText(serverInput);
    config.database = database.trimmed();
    config.windowsAuth = windowsAuth;
    config.username = trimmedText(usernameInput);
    config.password = passwordInput->text();
    config.vpsUrl = trimmedText(vpsUrlInput);
    // QString::toLower applies Unicode's case mapping whatever the computer's locale.
    config.account = trimmedText(accountInput).toLower();
    config.accountPassword = trimmedText(accountPasswordInput);
    config.cashEnabled = cashEnabled;
    config.cashAccount = trimmedText(cashAccountInput).toLower();
    config.cashPassword = cashPasswordInput->text();
    config.transitEnabled = transitEnabled;
    config.transitAccount = trimmedText(transitAccountInput).toLower();
    config.transitPassword = transitPasswordInput->text();
    config.intervalSeconds = _integer(intervalInput->text()).value_or(60);
    config.autoSync = autoSync || cashEnabled;
    config.launchAtStartup = launchAtStartup || cashEnabled;
    config.lanEnabled = lanEnabled;
    config.lanPort = _integer(lanPortInput->text()).value_or(8120);
}

QCoro::Task<void> BridgeAppState::_run(std::function<QCoro::Task<void>()> action)
{
    _collect();
    co_await action();
}

QCoro::Task<void> BridgeAppState::_saveBridge()
{
    QPointer<BridgeAppState> self(this);
    co_await controller.saveAndApply();
    if (!self)
        co_return;
    co_await TrayHost::registerLaunchAtStartup(controller.config.launchAtStartup);
}

QCoro::Task<void> BridgeAppState::_readAndSend()
{
    QPointer<BridgeAppState> self(this);
    co_await _saveBridge();
    if (!self)
        co_return;
    co_await controller.readSage(std::nullopt);
}

QCoro::Task<void> BridgeAppState::_setLaunchAtStartup(bool enabled)
{
    launchAtStartup = enabled;
    _refresh();
    _collect();
    controller.config.save();
    co_await TrayHost::registerLaunchAtStartup(enabled);
}

// ---------------------------------------------------------------------------------------------
// Preview and journal pages

QString BridgeAppState::_levelText(const QString& niveau)
{
    if (niveau == QLatin1String("rupture"))
        return QStringLiteral("Rupture");
    if (niveau == QLatin1String("sous_minimum"))
        return QStringLiteral("Sous le minimum");
    if (niveau == QLatin1String("surstock"))
        return QStringLiteral("Au-dessus du maximum");
    if (niveau == QLatin1String("reserve_superieure"))
        return QStringLiteral("Réservé supérieur au stock");
    return QStringLiteral("En stock");
}

QWidget* BridgeAppState::_fact(const QString& label, const QString& value)
{
    auto* row = new QFrame;
    row->setProperty("role", "fact");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->addWidget(textLabel(label, "factLabel", false), 1);
    auto* shown = textLabel(value, "factValue", false);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(shown);
    return row;
}

QWidget* BridgeAppState::_preview()
{
    const std::shared_ptr<const Snapshot> snapshot = controller.snapshot;
    if (!snapshot) {
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(48, 48, 48, 48);
        auto* text = textLabel(
            QStringLiteral("Aucune lecture Sage pour le moment. Lancez « Lire Sage » dans Connexion."), "empty");
        text->setAlignment(Qt::AlignCenter);
        layout->addStretch(1);
        layout->addWidget(text);
        layout->addStretch(2);
        return page;
    }

    const std::vector<ArticleView> items = buildItems(snapshot->articles, snapshot->stocks);
    const Json dashboard = dashboardOf(items);
    const Json alerts = alertRows(items);
    const auto count = [&dashboard](const char* key) {
        const Json* value = member(dashboard, key);
        return QString::number(value ? asInt(*value) : 0);
    };

    QVBoxLayout* layout = nullptr;
    QWidget* page = column(&layout);
    layout->addWidget(textLabel(snapshot->company, "title"));
    layout->addWidget(textLabel(
        QStringLiteral("Lu à %1 sur %2").arg(formatStamp(snapshot->syncedAt), snapshot->server), "lead"));

    auto* facts = new QFrame;
    facts->setProperty("role", "facts");
    auto* factList = new QVBoxLayout(facts);
    factList->setContentsMargins(1, 1, 1, 1);
    factList->setSpacing(0);
    const Json* valeur = member(dashboard, "valeur");
    QWidget* first = _fact(QStringLiteral("Articles suivis"), count("articles"));
    first->setProperty("first", true);
    factList->addWidget(first);
    factList->addWidget(_fact(QStringLiteral("Ruptures"), count("ruptures")));
    factList->addWidget(_fact(QStringLiteral("Sous le minimum"), count("sous_minimum")));
    factList->addWidget(_fact(QStringLiteral("Au-dessus du maximum"), count("surstocks")));
    factList->addWidget(_fact(QStringLiteral("Valeur"), formatMoney(valeur ? asDouble(*valeur) : 0)));
    layout->addWidget(facts);

    layout->addSpacing(8);
    layout->addWidget(textLabel(QStringLiteral("Alertes"), "subheading", false));
    if (!alerts.is_array() || alerts.empty()) {
        layout->addWidget(textLabel(QStringLiteral("Aucune alerte sur cette lecture."), "lead"));
    } else {
        auto* list = new QFrame;
        list->setProperty("role", "box");
        auto* lines = new QVBoxLayout(list);
        lines->setContentsMargins(20, 14, 20, 14);
        lines->setSpacing(8);
        for (const Json& row : alerts) {
            const auto text = [&row](const char* key) {
                const Json* value = member(row, key);
                return value ? textOf(*value) : QString();
            };
            const Json* qte = member(row, "qte");
            const QString line = text("ref") + QStringLiteral("  ") + text("depot") + QStringLiteral("  ")
                + _levelText(text("niveau")) + QStringLiteral("  ") + formatQty(qte ? asDouble(*qte) : 0);
            auto* label = textLabel(line, "line");
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            lines->addWidget(label);
        }
        layout->addWidget(list);
    }
    layout->addStretch(1);
    return page;
}

QWidget* BridgeAppState::_journal()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = column(&layout);
    layout->addWidget(textLabel(QStringLiteral("Journal"), "title", false));
    if (controller.journal.isEmpty()) {
        layout->addWidget(textLabel(QStringLiteral("Le journal est vide."), "lead"));
    } else {
        auto* list = new QFrame;
        list->setProperty("role", "box");
        auto* lines = new QVBoxLayout(list);
        lines->setContentsMargins(20, 16, 20, 16);
        lines->setSpacing(6);
        for (const QString& line : controller.journal) {
            auto* label = textLabel(line, "journalLine");
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            lines->addWidget(label);
        }
        layout->addWidget(list);
    }
    layout->addStretch(1);
    return page;
}

} // namespace mervantole
