#include "progress.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The account of one thread: the item it handles, the phase and the count of its step. What
// changes seldom (item, phase, a new step) is guarded by the mutex; the count itself is
// atomic, so that adding to it never waits for a reader.
struct Account
{
    QString item;
    Progress::Phase phase = Progress::NoPhase;
    // The serial of the current step, 0 while the thread counts no step of its own.
    std::atomic<quint64> step{0};
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
};

// Never destroyed: a thread that ends after the program's static objects are gone (a worker
// still winding down at exit) removes its account from them. The standard library's mutex,
// whose waits ThreadSanitizer sees (Qt's own library is not built with it).
std::mutex &mutex = *new std::mutex;
// Every thread's account, in the order the threads first reported; a thread's account goes
// when the thread ends.
std::vector<std::shared_ptr<Account>> &accounts = *new std::vector<std::shared_ptr<Account>>;
quint64 stepSerial = 0;

// The calling thread's account, registered on first use.
class ThreadAccount
{
public:
    ~ThreadAccount()
    {
        if (!m_account)
            return;
        const std::lock_guard<std::mutex> locker(mutex);
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            if (*it == m_account) {
                accounts.erase(it);
                break;
            }
        }
    }

    Account &get() { return *shared(); }

    const std::shared_ptr<Account> &shared()
    {
        if (!m_account) {
            m_account = std::make_shared<Account>();
            const std::lock_guard<std::mutex> locker(mutex);
            accounts.push_back(m_account);
        }
        return m_account;
    }

private:
    std::shared_ptr<Account> m_account;
};

thread_local ThreadAccount threadAccount;
thread_local int phaseDepth = 0;
thread_local int stepDepth = 0;
// A helper thread (one that counts bytes inside no phase or step of its own, as the threads
// that copy or compare a tree's files for the thread doing the work) counts for the account
// whose step was the only one running when it first counted, for as long as that step runs.
thread_local std::shared_ptr<Account> helpedAccount;
thread_local quint64 helpedStep = 0;

void startCount(qint64 total, bool stepping)
{
    Account &account = threadAccount.get();
    const std::lock_guard<std::mutex> locker(mutex);
    account.step.store(stepping ? ++stepSerial : 0);
    account.done.store(0);
    account.total.store(total);
}

// The account that the calling thread's bytes count for; null when that is not clear (a
// helper while several threads count steps): its bytes then show nowhere rather than in
// another item's count.
Account *countingAccount()
{
    if (phaseDepth > 0 || stepDepth > 0)
        return &threadAccount.get();
    if (helpedAccount && helpedStep != 0 && helpedAccount->step.load() == helpedStep)
        return helpedAccount.get();
    const std::lock_guard<std::mutex> locker(mutex);
    helpedAccount.reset();
    helpedStep = 0;
    std::shared_ptr<Account> only;
    for (const std::shared_ptr<Account> &account : accounts) {
        if (account->step.load() == 0)
            continue;
        if (only)
            return nullptr;
        only = account;
    }
    if (only) {
        helpedAccount = only;
        helpedStep = only->step.load();
    }
    return only.get();
}

Progress::State stateOf(const Account &account)
{
    Progress::State state;
    state.item = account.item;
    state.phase = account.phase;
    state.step = account.step.load();
    state.done = account.done.load();
    state.total = account.total.load();
    return state;
}

} // namespace

void Progress::setItem(const QString &item)
{
    Account &account = threadAccount.get();
    const std::lock_guard<std::mutex> locker(mutex);
    account.item = item;
}

Progress::State Progress::state()
{
    // The first thread at work on a phase; else the first that counts a step; else the first
    // that names an item.
    const std::lock_guard<std::mutex> locker(mutex);
    const Account *counting = nullptr;
    const Account *named = nullptr;
    for (const std::shared_ptr<Account> &account : accounts) {
        if (account->phase != NoPhase)
            return stateOf(*account);
        if (!counting && account->step.load() != 0)
            counting = account.get();
        if (!named && !account->item.isEmpty())
            named = account.get();
    }
    if (counting)
        return stateOf(*counting);
    return named ? stateOf(*named) : State();
}

QVector<Progress::State> Progress::states()
{
    QVector<State> all;
    const std::lock_guard<std::mutex> locker(mutex);
    for (const std::shared_ptr<Account> &account : accounts) {
        if (!account->item.isEmpty() || account->phase != NoPhase || account->step.load() != 0)
            all.append(stateOf(*account));
    }
    return all;
}

QString Progress::phaseName(Phase phase)
{
    switch (phase) {
    case NoPhase:
        return QString();
    case Copying:
        return QStringLiteral("copying");
    case EncryptingSources:
        return QStringLiteral("encrypting sources");
    case Zipping:
        return QStringLiteral("zipping");
    case Encrypting:
        return QStringLiteral("encrypting");
    case Verifying:
        return QStringLiteral("verifying");
    case Unpacking:
        return QStringLiteral("unpacking");
    }
    return QString();
}

void Progress::advance(qint64 bytes)
{
    if (Account *account = countingAccount())
        account->done.fetch_add(bytes);
}

void Progress::setBytes(qint64 done, qint64 total)
{
    if (Account *account = countingAccount()) {
        account->total.store(total);
        account->done.store(done);
    }
}

Progress::PhaseScope::PhaseScope(Phase phase)
    : m_outermost(phaseDepth++ == 0)
{
    if (m_outermost) {
        Account &account = threadAccount.get();
        const std::lock_guard<std::mutex> locker(mutex);
        account.phase = phase;
    }
}

Progress::PhaseScope::~PhaseScope()
{
    --phaseDepth;
    if (m_outermost) {
        Account &account = threadAccount.get();
        const std::lock_guard<std::mutex> locker(mutex);
        account.phase = NoPhase;
    }
}

Progress::Step::Step(qint64 total)
    : m_outermost(stepDepth++ == 0)
{
    if (m_outermost)
        startCount(total, true);
}

Progress::Step::~Step()
{
    --stepDepth;
    if (m_outermost)
        startCount(0, false);
}
