/*
 * Builds the connection form once and then keeps it in step through refresh(). The page keeps no
 * copy of the settings: switches, picker and action buttons emit signals, and the owner changes
 * its working copy and calls refresh() in return. The text inputs work differently: the builders
 * publish them through the ConnectionInputs pointers, the owner fills and reads them directly, and
 * refresh() leaves their text alone.
 */
#include "ui/connection_page.h"

#include "controller/bridge_controller.h"
#include "ui/flow_layout.h"
#include "ui/form_widgets.h"
#include "ui/page_parts.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace mervantole {

ConnectionPage::ConnectionPage(QWidget* parent)
    : QWidget(parent)
{
    QVBoxLayout* layout = pageColumn(this);

    layout->addWidget(textLabel(QStringLiteral("Pont Sage"), "title", false));
    layout->addWidget(textLabel(
        QStringLiteral("Ce PC lit une société Sage. Le compte choisi ici est le seul qui peut voir ce stock sur le téléphone."),
        "lead"));
    buildStatuses(layout);
    // The two panel builders set the input pointers, so they must run before the loop at the end
    // uses them.
    layout->addWidget(box(buildDatabasePanel()));
    layout->addWidget(box(buildModulesPanel()));
    layout->addStretch(1);

    // Covers the inputs of the modules panel; the server, user and password of the SQL connection
    // are not given this minimum.
    for (QLineEdit* edit : {vpsUrlInput, accountInput, accountPasswordInput, intervalInput, cashAccountInput,
                            cashPasswordInput, transitAccountInput, transitPasswordInput, lanPortInput})
        edit->setMinimumWidth(160);
}

void ConnectionPage::buildStatuses(QVBoxLayout* layout)
{
    m_progress = new QProgressBar;
    // An equal minimum and maximum of 0 makes Qt draw a busy bar without a percentage, as the
    // length of the work is not known.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(QStringLiteral("Opération en cours"));
    QSizePolicy keepPlace = m_progress->sizePolicy();
    // Keeps the bar's space reserved while it is hidden, so the page below does not jump each time
    // work starts or ends.
    keepPlace.setRetainSizeWhenHidden(true);
    m_progress->setSizePolicy(keepPlace);
    layout->addWidget(m_progress);

    auto* statuses = new QVBoxLayout;
    statuses->setSpacing(4);
    // The lines start empty; refresh() sets their texts and decides which of them are visible.
    m_sageStatus = textLabel(QString(), "status");
    m_serverStatus = textLabel(QString(), "status");
    m_cashStatus = textLabel(QString(), "status");
    m_transitStatus = textLabel(QString(), "status");
    m_lanStatus = textLabel(QString(), "status");
    m_errorLine = textLabel(QString(), "error");
    // Lets the user select an error message and copy it elsewhere.
    m_errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (QLabel* line : {m_sageStatus, m_serverStatus, m_cashStatus, m_transitStatus, m_lanStatus, m_errorLine})
        statuses->addWidget(line);
    layout->addLayout(statuses);
}

QVBoxLayout* ConnectionPage::buildDatabasePanel()
{
    auto* databasePanel = new QVBoxLayout;
    databasePanel->setSpacing(14);
    auto* server = new InputField(QStringLiteral("Serveur SQL"), false);
    // Only the inner line edit is published. The field around it stays a local unless refresh()
    // has to show and hide it, as with the user and password below.
    serverInput = server->edit;
    databasePanel->addWidget(server);
    // The row has a widget of its own so that refreshInstances() can hide it as a whole when there
    // are no instances.
    m_instances = new QWidget;
    m_instanceRow = new FlowLayout(false, 8);
    m_instances->setLayout(m_instanceRow);
    databasePanel->addWidget(m_instances);
    databasePanel->addLayout(buildDatabasePicker());

    m_windowsAuthSwitch = new SwitchRow(QStringLiteral("Authentification Windows"), QString());
    // clicked, unlike toggled, is not emitted by setChecked(). refresh() can therefore set a
    // switch without the change coming back as a user action; the other switches rely on this too.
    connect(m_windowsAuthSwitch->toggle, &QAbstractButton::clicked, this, &ConnectionPage::windowsAuthToggled);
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
    auto* list = actionButton(QStringLiteral("Lister les sociétés"), "outlined");
    auto* test = actionButton(QStringLiteral("Essayer la connexion"), "outlined");
    auto* readAndSend = actionButton(QStringLiteral("Lire et envoyer"), "filled");
    actionRow->addWidget(list);
    actionRow->addWidget(test);
    actionRow->addWidget(readAndSend);
    databasePanel->addSpacing(4);
    databasePanel->addWidget(actions);
    connect(list, &QPushButton::clicked, this, &ConnectionPage::listRequested);
    connect(test, &QPushButton::clicked, this, &ConnectionPage::testRequested);
    connect(readAndSend, &QPushButton::clicked, this, &ConnectionPage::readAndSendRequested);
    // Together with the two buttons added in buildModulesPanel(), these are disabled by refresh()
    // while the controller is busy.
    m_actionButtons.insert(m_actionButtons.end(), {list, test, readAndSend});
    return databasePanel;
}

QVBoxLayout* ConnectionPage::buildDatabasePicker()
{
    // The picker's caption: on Linux, Qt names a combo box after its current entry and gives a
    // screen reader the caption through the label tied to it.
    auto* pickerCaption = textLabel(QStringLiteral("Société Sage"), "fieldLabel", false);
    m_databasePicker = new Picker;
    pickerCaption->setBuddy(m_databasePicker);
    m_databasePicker->setAccessibleName(QStringLiteral("Société Sage"));
    m_databasePicker->setPlaceholderText(QStringLiteral("Société Sage"));
    // Sizes the picker for the 12 characters set below plus an icon, not for its longest entry, so
    // a long company name cannot widen the page.
    m_databasePicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_databasePicker->setMinimumContentsLength(12);
    m_databasePicker->setCursor(Qt::PointingHandCursor);
    // activated is emitted for a user's choice, not for setCurrentIndex(), so refreshing the
    // picker does not report a choice. An index below 0 has no entry and is passed on as an empty
    // name, meaning that nothing is chosen.
    connect(m_databasePicker, &QComboBox::activated, this, [this](int index) {
        Q_EMIT databaseChosen(index >= 0 ? m_databasePicker->itemText(index) : QString());
    });
    auto* picker = new QVBoxLayout;
    picker->setSpacing(5);
    picker->addWidget(pickerCaption);
    picker->addWidget(m_databasePicker);
    return picker;
}

QVBoxLayout* ConnectionPage::buildModulesPanel()
{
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
    // Shown until the configuration is read; the same number is the fallback in
    // BridgeAppState::_collect().
    intervalInput->setText(QStringLiteral("60"));
    modules->addWidget(interval);

    // This builder and buildRunningSwitches() append to the same column, so the order of the calls
    // is the order on the page.
    buildModuleAccounts(modules);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setStyleSheet(QStringLiteral("color: #E0E5EC;"));
    modules->addWidget(separator);

    buildRunningSwitches(modules);

    auto* save = actionButton(QStringLiteral("Enregistrer le pont"), "filled");
    auto* readAndSendToo = actionButton(QStringLiteral("Lire et envoyer"), "filled");
    modules->addSpacing(4);
    modules->addWidget(save);
    modules->addWidget(readAndSendToo);
    // Emits the same signal as the button of that name in the database panel, so both start the
    // same work.
    connect(readAndSendToo, &QPushButton::clicked, this, &ConnectionPage::readAndSendRequested);
    connect(save, &QPushButton::clicked, this, &ConnectionPage::saveRequested);
    m_actionButtons.insert(m_actionButtons.end(), {save, readAndSendToo});
    return modules;
}

void ConnectionPage::buildModuleAccounts(QVBoxLayout* modules)
{
    modules->addWidget(textLabel(QStringLiteral("BRUNAVELT"), "heading", false));
    m_cashSwitch = new SwitchRow(QStringLiteral("Activer un compte caisse distinct"),
                                 QStringLiteral("Les comptes magasinier existants restent inchangés. Les documents de "
                                                "vente et les clients sont lus en lecture seule."));
    connect(m_cashSwitch->toggle, &QAbstractButton::clicked, this, &ConnectionPage::cashToggled);
    modules->addWidget(m_cashSwitch);
    // Account and password are kept as members because refresh() shows them only while the module
    // is on. Hiding them leaves their text in place, and it is still collected.
    m_cashAccountField = new InputField(QStringLiteral("Compte BRUNAVELT"), false);
    m_cashAccountField->plainName();
    cashAccountInput = m_cashAccountField->edit;
    modules->addWidget(m_cashAccountField);
    m_cashPasswordField = new InputField(QStringLiteral("Mot de passe BRUNAVELT (8 caractères minimum)"), true);
    cashPasswordInput = m_cashPasswordField->edit;
    modules->addWidget(m_cashPasswordField);

    modules->addWidget(textLabel(QStringLiteral("QUELMORADE"), "heading", false));
    // Built like the cash block above, but turning this module on does not force automatic reading
    // and start-up on, as the cash module does.
    m_transitSwitch = new SwitchRow(QStringLiteral("Activer un compte transit distinct"),
                                    QStringLiteral("Les articles et fournisseurs Sage sont publiés pour les "
                                                   "utilisateurs QUELMORADE."));
    connect(m_transitSwitch->toggle, &QAbstractButton::clicked, this, &ConnectionPage::transitToggled);
    modules->addWidget(m_transitSwitch);
    m_transitAccountField = new InputField(QStringLiteral("Compte principal QUELMORADE"), false);
    m_transitAccountField->plainName();
    transitAccountInput = m_transitAccountField->edit;
    modules->addWidget(m_transitAccountField);
    m_transitPasswordField = new InputField(QStringLiteral("Mot de passe QUELMORADE (8 caractères minimum)"), true);
    transitPasswordInput = m_transitPasswordField->edit;
    modules->addWidget(m_transitPasswordField);
}

void ConnectionPage::buildRunningSwitches(QVBoxLayout* modules)
{
    m_autoSyncSwitch = new SwitchRow(QStringLiteral("Synchroniser automatiquement"), QString());
    connect(m_autoSyncSwitch->toggle, &QAbstractButton::clicked, this, &ConnectionPage::autoSyncToggled);
    modules->addWidget(m_autoSyncSwitch);
    m_launchSwitch = new SwitchRow(QStringLiteral("Démarrer avec Windows"),
                                   QStringLiteral("Le pont reste actif dans les icônes masquées, sans ouvrir la fenêtre."));
    connect(m_launchSwitch->toggle, &QAbstractButton::clicked, this, &ConnectionPage::launchAtStartupToggled);
    modules->addWidget(m_launchSwitch);
    m_lanSwitch = new SwitchRow(QStringLiteral("Autoriser le téléphone sur le réseau local"), QString());
    connect(m_lanSwitch->toggle, &QAbstractButton::clicked, this, &ConnectionPage::lanToggled);
    modules->addWidget(m_lanSwitch);
    // Kept as a member so that refresh() can hide the port while local network access is off.
    m_lanPortField = new InputField(QStringLiteral("Port local"), false);
    lanPortInput = m_lanPortField->edit;
    lanPortInput->setText(QStringLiteral("8120"));
    modules->addWidget(m_lanPortField);
}

// Takes results and statuses from the controller but switch states from the working copy, so a
// toggled switch shows or hides its fields at once, before anything is collected or saved.
void ConnectionPage::refresh(const BridgeController& controller, const ConnectionChoices& choices)
{
    const bool busy = controller.busy();
    m_progress->setVisible(busy);

    // setText notifies assistive technology itself; an unchanged text notifies nothing.
    m_sageStatus->setText(controller.sageStatus());
    m_serverStatus->setText(controller.serverStatus());
    m_cashStatus->setText(controller.cashStatus());
    m_cashStatus->setVisible(choices.cashEnabled);
    m_transitStatus->setText(controller.transitStatus());
    m_transitStatus->setVisible(choices.transitEnabled);
    // The port comes from the controller's configuration, not from the input: after typing 9000
    // over 8120, the line still says 8120 until an action collects the page.
    m_lanStatus->setText(
        QStringLiteral("Réseau local : http://%1:%2").arg(controller.lanHost()).arg(controller.config().lanPort));
    m_lanStatus->setVisible(!controller.lanHost().isEmpty());
    m_errorLine->setText(controller.lastError().value_or(QString()));
    m_errorLine->setVisible(controller.lastError().has_value());

    refreshInstances(controller.instances());
    refreshDatabases(controller.databases(), choices.database);

    m_windowsAuthSwitch->toggle->setChecked(choices.windowsAuth);
    // The SQL user and password are of no use under Windows authentication, so they are hidden;
    // their texts are kept for when the switch goes off.
    m_usernameField->setVisible(!choices.windowsAuth);
    m_passwordField->setVisible(!choices.windowsAuth);

    m_cashSwitch->toggle->setChecked(choices.cashEnabled);
    m_cashAccountField->setVisible(choices.cashEnabled);
    m_cashPasswordField->setVisible(choices.cashEnabled);
    m_transitSwitch->toggle->setChecked(choices.transitEnabled);
    m_transitAccountField->setVisible(choices.transitEnabled);
    m_transitPasswordField->setVisible(choices.transitEnabled);

    // While the cash module is on, both show as on and cannot be changed.
    m_autoSyncSwitch->toggle->setChecked(choices.autoSync || choices.cashEnabled);
    m_autoSyncSwitch->toggle->setEnabled(!choices.cashEnabled);
    m_autoSyncSwitch->setSecondLine(choices.cashEnabled ? QStringLiteral("Toujours actif pour BRUNAVELT.") : QString());
    m_launchSwitch->toggle->setChecked(choices.launchAtStartup || choices.cashEnabled);
    m_launchSwitch->toggle->setEnabled(!choices.cashEnabled);

    m_lanSwitch->toggle->setChecked(choices.lanEnabled);
    m_lanPortField->setVisible(choices.lanEnabled);

    // Prevents a second action from being started with these buttons while one is running.
    for (QPushButton* button : m_actionButtons)
        button->setEnabled(!busy);
}

void ConnectionPage::refreshInstances(const QStringList& instances)
{
    // refresh() comes here on every notification, so an unchanged list must leave the buttons, and
    // the keyboard focus one may hold, alone. m_shownInstances is unset before the first call, so
    // even an empty first list passes through and hides the row.
    if (m_shownInstances && *m_shownInstances == instances)
        return;
    m_shownInstances = instances;
    // The old buttons leave the screen now and are freed later: assistive technology may still
    // hold them, and one of them may be the button whose click brought us here.
    while (QLayoutItem* item = m_instanceRow->takeAt(0)) {
        if (QWidget* button = item->widget()) {
            button->hide();
            button->deleteLater();
        }
        // takeAt() hands the item over to the caller. It is only the layout's record of the
        // button, so unlike the button it can be freed at once.
        delete item;
    }
    // Each button is chained after the one before it: with instances A and B, the order becomes
    // server input, A, B.
    QWidget* previous = serverInput;
    for (const QString& name : instances) {
        auto* button = actionButton(name, "text");
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The name is captured by value, since the list passed in need not outlive this call. A
        // click only fills the input; nothing is collected or connected yet.
        connect(button, &QPushButton::clicked, this, [this, name] { serverInput->setText(name); });
        m_instanceRow->addWidget(button);
        // Keyboard order follows the page: the new buttons come right after "Serveur SQL".
        QWidget::setTabOrder(previous, button);
        previous = button;
    }
    m_instances->setVisible(!instances.isEmpty());
}

void ConnectionPage::refreshDatabases(const QStringList& databases, const QString& chosen)
{
    const QStringList entries = _databaseEntries(databases, chosen);
    // The entries are read back from the picker itself, so it is cleared and refilled only when
    // the list really differs.
    QStringList current;
    for (int i = 0; i < m_databasePicker->count(); ++i)
        current.append(m_databasePicker->itemText(i));
    // Silences the index and text changes caused by refilling until the function returns.
    const QSignalBlocker quiet(m_databasePicker);
    if (current != entries) {
        m_databasePicker->clear();
        m_databasePicker->addItems(entries);
    }
    // An index of -1 shows the placeholder. A chosen name is always found, because
    // _databaseEntries() adds it when the list lacks it.
    m_databasePicker->setCurrentIndex(chosen.isEmpty() ? -1 : int(entries.indexOf(chosen)));
    m_databasePicker->setEnabled(!entries.isEmpty());
    // The hint shown while nothing is chosen takes the muted colour.
    const bool empty = m_databasePicker->currentIndex() < 0;
    // Style rules that test a property are not applied again when it changes, hence the explicit
    // repolish, done only on a real change.
    if (m_databasePicker->property("empty").toBool() != empty) {
        m_databasePicker->setProperty("empty", empty);
        repolish(m_databasePicker);
    }
}

QStringList ConnectionPage::_databaseEntries(const QStringList& databases, const QString& chosen)
{
    // Keeps the first occurrence of each name in the given order, then adds the chosen one if
    // missing: A, B, A with C chosen gives A, B, C. A company from the saved configuration can
    // thus be shown before any list has been loaded.
    QStringList entries;
    for (const QString& name : databases)
        if (!entries.contains(name))
            entries.append(name);
    if (!chosen.isEmpty() && !entries.contains(chosen))
        entries.append(chosen);
    return entries;
}

} // namespace mervantole

#include "moc_connection_page.cpp"
