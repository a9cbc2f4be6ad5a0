#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace mervantole {

class BridgeController;
class FlowLayout;
class InputField;
class SwitchRow;

// What the connection page shows of the working copy besides its text inputs.
struct ConnectionChoices {
    QString database;
    bool windowsAuth = true;
    bool autoSync = true;
    bool launchAtStartup = true;
    bool lanEnabled = false;
    bool cashEnabled = false;
    bool transitEnabled = false;
};

// The « Connexion » page: status texts, the Sage connection, the server account and the modules.
// It holds the text inputs of the working copy; every other choice is reported as a signal and
// comes back through refresh(). Built once; refresh() only changes texts, states and visibility.
// The twelve text inputs of the working copy, as the connection page makes them and the window's
// state reads and fills them.
struct ConnectionInputs {
    QLineEdit* serverInput = nullptr;
    QLineEdit* usernameInput = nullptr;
    QLineEdit* passwordInput = nullptr;
    QLineEdit* vpsUrlInput = nullptr;
    QLineEdit* accountInput = nullptr;
    QLineEdit* accountPasswordInput = nullptr;
    QLineEdit* intervalInput = nullptr;
    QLineEdit* cashAccountInput = nullptr;
    QLineEdit* cashPasswordInput = nullptr;
    QLineEdit* transitAccountInput = nullptr;
    QLineEdit* transitPasswordInput = nullptr;
    QLineEdit* lanPortInput = nullptr;
};

class ConnectionPage : public QWidget, public ConnectionInputs {
    Q_OBJECT

public:
    explicit ConnectionPage(QWidget* parent = nullptr);

    void refresh(const BridgeController& controller, const ConnectionChoices& choices);

Q_SIGNALS:
    void databaseChosen(const QString& name);
    void windowsAuthToggled(bool on);
    void cashToggled(bool on);
    void transitToggled(bool on);
    void autoSyncToggled(bool on);
    void launchAtStartupToggled(bool on);
    void lanToggled(bool on);
    void listRequested();
    void testRequested();
    void readAndSendRequested();
    void saveRequested();

private:
    // The company picker's entries: the listed databases once each, then the chosen one.
    static QStringList _databaseEntries(const QStringList& databases, const QString& chosen);

    // The parts of the page, top to bottom, built once.
    void buildStatuses(QVBoxLayout* layout);
    QVBoxLayout* buildDatabasePanel();
    QVBoxLayout* buildDatabasePicker();
    QVBoxLayout* buildModulesPanel();
    void buildModuleAccounts(QVBoxLayout* modules);
    void buildRunningSwitches(QVBoxLayout* modules);

    void refreshInstances(const QStringList& instances);
    void refreshDatabases(const QStringList& databases, const QString& chosen);

    QProgressBar* m_progress = nullptr;
    QLabel* m_sageStatus = nullptr;
    QLabel* m_serverStatus = nullptr;
    QLabel* m_cashStatus = nullptr;
    QLabel* m_transitStatus = nullptr;
    QLabel* m_lanStatus = nullptr;
    QLabel* m_errorLine = nullptr;
    QWidget* m_instances = nullptr;
    FlowLayout* m_instanceRow = nullptr;
    std::optional<QStringList> m_shownInstances;
    QComboBox* m_databasePicker = nullptr;
    SwitchRow* m_windowsAuthSwitch = nullptr;
    InputField* m_usernameField = nullptr;
    InputField* m_passwordField = nullptr;
    SwitchRow* m_cashSwitch = nullptr;
    InputField* m_cashAccountField = nullptr;
    InputField* m_cashPasswordField = nullptr;
    SwitchRow* m_transitSwitch = nullptr;
    InputField* m_transitAccountField = nullptr;
    InputField* m_transitPasswordField = nullptr;
    SwitchRow* m_autoSyncSwitch = nullptr;
    SwitchRow* m_launchSwitch = nullptr;
    SwitchRow* m_lanSwitch = nullptr;
    InputField* m_lanPortField = nullptr;
    std::vector<QPushButton*> m_actionButtons;
};

} // namespace mervantole
