// The line's database against a throw-away server: the schema, the address ledger across processes, a
// server that goes away mid-shift, and texts that look like SQL.

#include "core/LogConsole.h"
#include "core/UniqueFd.h"
#include "linedb/DbMacLedger.h"
#include "linedb/LineDbRows.h"
#include "records/RunArchive.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/TempWorkDir.h"

#include <QDir>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr const char* kStation = "bench-1";

// A fresh server and working directory (with a range of addresses) for each test.
class LineDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string strError = m_server.Start();
        ASSERT_EQ(strError, "");
        m_strDir = m_dir.Path().toStdString();
        WriteFileBytes(m_strDir + "/QAN640mac.conf", "02:3A:7C\n");
        WriteFileBytes(m_strDir + "/" + kMacRangeFileName, "02:3A:7C:00:10:00\n02:3A:7C:00:11:FF\n");
        CLineDb db(m_server.Conninfo());
        ASSERT_EQ(db.Connect(strError, false), CLineDb::EState::Ready) << strError;
        ASSERT_TRUE(db.InitSchema(strError)) << strError;
    }

    static SRunRecordRow Row(const std::string& strMac, const char* pszOutcome, int nStage) {
        SRunRecordRow row;
        row.tStart = std::chrono::system_clock::now();
        row.tEnd = row.tStart + std::chrono::seconds(90);
        row.strPort = "/dev/ttyUSB0";
        row.strMacSent = strMac;
        row.strMacRead = strMac;
        row.strOutcome = pszOutcome;
        row.nStage = nStage;
        row.dDurationS = 90.5;
        return row;
    }

    CTempWorkDir m_dir;
    std::string m_strDir;
    CPgTestServer m_server;
};

} // namespace

// What the program shows of a connection string: everything but its passwords, and nothing of one that cannot
// be parsed (its parser's message may quote the password).
TEST(LineDbConninfo, ShownWithoutPasswords) {
    EXPECT_EQ(
        ConninfoForDisplay("postgresql://station:hunter2@db.line/qan640?sslpassword=k3y&connect_timeout=5"),
        "user=station connect_timeout=5 dbname=qan640 host=db.line");
    EXPECT_EQ(ConninfoForDisplay("host='/run/my db' password = 'hunter 2'"), "host='/run/my db'");
    EXPECT_EQ(ConninfoForDisplay("password=hunter2 host"), "(cadeia de conexão ilegível)");
}

// A server that takes the connection and never answers (a hung host): one attempt waits out the connect time,
// once, with no second connection to tell a refusal apart; the run's next steps do not wait again at once.
TEST(LineDbUnanswered, OneWaitThenTheSameAnswerAtOnce) {
    CUniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), nLen), 0);
    ASSERT_EQ(listen(listener.Get(), 16), 0);
    ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
    // The kernel completes each handshake into the backlog; what was taken is counted afterwards.
    auto connections = [&listener] {
        int n = 0;
        while (CUniqueFd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC)).IsOpen())
            ++n;
        return n;
    };

    CLineDb db("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " connect_timeout=2");
    std::string strFirst, strAgain;
    EXPECT_EQ(db.Connect(strFirst), CLineDb::EState::Unreachable);
    EXPECT_NE(strFirst.find("banco de dados indisponível"), std::string::npos) << strFirst;
    EXPECT_EQ(connections(), 1) << "no ping after a time-out";
    EXPECT_EQ(db.Connect(strAgain), CLineDb::EState::Unreachable);
    EXPECT_EQ(strAgain, strFirst);
    EXPECT_EQ(connections(), 0) << "not asked again within the retry time";
}

// Who stands in the way, told from the connection's own failure: a server that answers and refuses (a role or
// a database it does not have) is a set-up error, shown in its own words without the verbose code and source
// location; no server at all is an outage.
TEST_F(LineDbTest, RefusalToldFromNoServer) {
    struct SCase {
        std::string strConninfo;
        CLineDb::EState eState;
        const char* pszText;
    };
    const std::vector<SCase> cases = {
        {m_server.Conninfo() + " user=nosuch", CLineDb::EState::Refused, "recusou a conexão"},
        {m_server.Conninfo() + " dbname=nosuch", CLineDb::EState::Refused, "\"nosuch\" does not exist"},
        {"host=" + m_strDir + "/no-server dbname=x", CLineDb::EState::Unreachable, "indisponível"},
    };
    for (const SCase& c : cases) {
        CLineDb db(c.strConninfo);
        std::string strError;
        EXPECT_EQ(db.Connect(strError), c.eState) << strError;
        EXPECT_NE(strError.find(c.pszText), std::string::npos) << strError;
        EXPECT_EQ(strError.find("LOCATION"), std::string::npos) << strError;
        EXPECT_EQ(strError.find(": 28000:"), std::string::npos) << strError;
        EXPECT_EQ(strError.find(": 3D000:"), std::string::npos) << strError;
    }
}

// --db-init may run any number of times; a schema made by a newer program is left alone and refused.
TEST_F(LineDbTest, SchemaInitIsIdempotentAndANewerOneIsRefused) {
    CLineDb db(m_server.Conninfo());
    std::string strError;
    ASSERT_EQ(db.Connect(strError, false), CLineDb::EState::Ready) << strError;
    EXPECT_TRUE(db.InitSchema(strError)) << strError;
    EXPECT_TRUE(db.InitSchema(strError)) << strError;
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_schema"), "1");
    ASSERT_TRUE(SendLineDbRow(db, "bench-1/r1", kStation, Row("02:3A:7C:00:10:00", "ok", 17), strError));

    // A schema of version 2 (no announcing, no logs, no operator, no serial) is brought up, its rows kept.
    for (const char* pszSql :
         {"DROP TABLE qan640_run_logs", "DROP TRIGGER qan640_runs_announce ON qan640_runs",
          "DROP FUNCTION qan640_announce_run", "DROP INDEX qan640_runs_slot",
          "ALTER TABLE qan640_runs DROP COLUMN operator, DROP COLUMN serial"})
        EXPECT_EQ(m_server.Query(pszSql), "") << pszSql;
    EXPECT_EQ(m_server.Query("UPDATE qan640_schema SET version = 2"), "");
    EXPECT_TRUE(db.InitSchema(strError)) << strError;
    EXPECT_EQ(m_server.Query("SELECT version FROM qan640_schema"), std::to_string(kLineDbSchemaVersion));
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_runs WHERE operator = '' AND serial = ''"), "1");

    EXPECT_EQ(m_server.Query("UPDATE qan640_schema SET version = 99"), "");
    CLineDb newer(m_server.Conninfo());
    EXPECT_EQ(newer.Connect(strError), CLineDb::EState::NewerSchema);
    EXPECT_NE(strError.find("versão 99"), std::string::npos) << strError;
    ASSERT_EQ(newer.Connect(strError, false), CLineDb::EState::Ready);
    EXPECT_FALSE(newer.InitSchema(strError));
    EXPECT_NE(strError.find("mais nova"), std::string::npos) << strError;
    EXPECT_EQ(m_server.Query("SELECT version FROM qan640_schema"), "99");
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_runs"), "1") << "nothing dropped";

    EXPECT_EQ(m_server.Query("DROP TABLE qan640_schema"), "");
    CLineDb bare(m_server.Conninfo());
    EXPECT_EQ(bare.Connect(strError), CLineDb::EState::NoSchema);
    EXPECT_NE(strError.find("--db-init"), std::string::npos) << strError;
}

// The database itself refuses a second row for one address, in any spelling, whoever inserts it.
TEST_F(LineDbTest, TheConstraintRefusesADuplicateInsertedByHand) {
    EXPECT_EQ(
        m_server.Query(
            "INSERT INTO qan640_macs (mac, state, station, at) VALUES ('02:3a:7c:00:10:00', 'stored', 'x', "
            "now())"),
        "");
    CLineDb db(m_server.Conninfo());
    std::string strError;
    ASSERT_EQ(db.Connect(strError), CLineDb::EState::Ready) << strError;
    bool bUnique = false;
    EXPECT_FALSE(
        db.Exec("INSERT INTO qan640_macs (mac, state, station, at) VALUES ($1::macaddr, 'reserved', 'y',"
                " now())",
                {"02-3A-7C-00-10-00"}, strError, bUnique));
    EXPECT_TRUE(bUnique) << strError;
    // The ledger takes the next one.
    CDbMacLedger ledger(db, kStation, m_strDir);
    SMacTaken taken = ledger.TakeNext();
    EXPECT_EQ(taken.strMac, "02:3A:7C:00:10:01") << taken.strMessage;
}

// Four stations run 100 boards each at once, typed addresses and the range's next mixed, each storing its
// address before the next: 400 distinct addresses, every one stored with its run, no reservation left.
TEST_F(LineDbTest, FourProcessesTakeDistinctAddresses) {
    constexpr int kProcesses = 4, kTakes = 100;
    std::string strConninfo = m_server.Conninfo();
    RunInChildProcesses(kProcesses, [&](int nProcess) {
        std::string strStation = "bench-" + std::to_string(nProcess);
        std::string strDir = m_strDir + "/" + strStation;
        QDir().mkpath(QString::fromStdString(strDir));
        WriteFileBytes(strDir + "/QAN640mac.conf", "02:3A:7C\n");
        WriteFileBytes(strDir + "/" + kMacRangeFileName, "02:3A:7C:00:10:00\n02:3A:7C:00:11:FF\n");
        CLineDb db(strConninfo);
        CDbMacLedger ledger(db, strStation, strDir);
        for (int i = 0; i < kTakes; ++i) {
            std::string strRunId = strStation + "/" + std::to_string(i);
            ledger.BeginRun(SMacRun{strRunId, std::chrono::system_clock::now(), "/dev/ttyUSB0"});
            // Typed: a little above where the range's next is, so that both meet.
            std::string strMac =
                i % 2 ? MacText(*MacValue("02:3A:7C:00:10:08") + uint64_t(i * kProcesses + nProcess))
                      : ledger.TakeNext().strMac;
            SMacHold hold;
            while ((hold = ledger.Reserve(strMac)).eStatus == SMacHold::EStatus::HeldByRun ||
                   ledger.FindStored(strMac).eStatus != SMacLookup::EStatus::Free)
                strMac = MacText(*MacValue(strMac) + 1);
            std::string strError;
            if (hold.eStatus != SMacHold::EStatus::Held ||
                !SendLineDbRow(db, strRunId, strStation, Row(strMac, "ok", 17), strError)) {
                fprintf(stderr, "%s %s\n", hold.strMessage.c_str(), strError.c_str());
                return 1;
            }
            ledger.EndRun();
        }
        return 0;
    });
    EXPECT_EQ(m_server.Query("SELECT count(DISTINCT mac_sent) FROM qan640_runs"), "400");
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_macs WHERE state = 'stored'"), "400");
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_macs WHERE state <> 'stored'"), "0");
}

// A typed address is held in the database before it is sent: another station's --mac next passes it by and
// its typed copy is refused, until the holding run's row (by run id, whatever its mac_sent) settles it.
TEST_F(LineDbTest, TypedAddressHeldAcrossStations) {
    std::vector<std::unique_ptr<CLineDb>> dbs;
    std::vector<std::unique_ptr<CDbMacLedger>> ledgers;
    for (const char* pszStation : {"bench-1", "bench-2"}) {
        std::string strDir = m_strDir + "/" + pszStation;
        QDir().mkpath(QString::fromStdString(strDir));
        for (const char* pszFile : {"QAN640mac.conf", kMacRangeFileName})
            WriteFileBytes(strDir + "/" + pszFile, ReadFileBytes(m_strDir + "/" + pszFile));
        dbs.push_back(std::make_unique<CLineDb>(m_server.Conninfo()));
        ledgers.push_back(std::make_unique<CDbMacLedger>(*dbs.back(), pszStation, strDir));
        ledgers.back()->BeginRun(
            SMacRun{std::string(pszStation) + "/r1", std::chrono::system_clock::now(), "p"});
    }
    EXPECT_EQ(ledgers[0]->Reserve("02:3A:7C:00:10:00").eStatus, SMacHold::EStatus::Held);
    EXPECT_EQ(ledgers[1]->TakeNext().strMac, "02:3A:7C:00:10:01");
    EXPECT_EQ(ledgers[1]->Reserve("02:3a:7c:00:10:00").strMessage,
              "02:3A:7C:00:10:00: execução da estação bench-1");
    // Killed before its row: still held. Its row, with no address sent, settles it.
    dbs[0]->Disconnect();
    EXPECT_EQ(ledgers[1]->Reserve("02:3A:7C:00:10:00").eStatus, SMacHold::EStatus::HeldByRun);
    std::string strError;
    ASSERT_TRUE(SendLineDbRow(*dbs[0], "bench-1/r1", "bench-1", Row("", "interrupted", 11), strError))
        << strError;
    EXPECT_EQ(ledgers[1]->Reserve("02:3A:7C:00:10:00").eStatus, SMacHold::EStatus::Held);
}

// A reservation goes with its run: freed when the run never stored it, kept through the row when it did, and
// a reservation whose connection died stays taken until its station's row says what became of it.
TEST_F(LineDbTest, ReservationsEndWithTheirRunsRows) {
    CLineDb db(m_server.Conninfo());
    CDbMacLedger ledger(db, kStation, m_strDir);
    EXPECT_EQ(ledger.TakeNext().strMac, "02:3A:7C:00:10:00");
    EXPECT_EQ(ledger.TakeNext().strMac, "02:3A:7C:00:10:00") << "the same while held";
    ledger.EndRun();
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_macs"), "0")
        << "a run that never stored it frees it";

    CLineDb other(m_server.Conninfo());
    CDbMacLedger otherLedger(other, "bench-2", m_strDir);
    EXPECT_EQ(ledger.TakeNext().strMac, "02:3A:7C:00:10:00");
    EXPECT_EQ(otherLedger.TakeNext().strMac, "02:3A:7C:00:10:01");
    // bench-1's connection dies before its row is in: bench-2 must not get its address.
    db.Disconnect();
    otherLedger.EndRun();
    EXPECT_EQ(otherLedger.TakeNext().strMac, "02:3A:7C:00:10:01");
    otherLedger.EndRun();
    // The row comes (from the outbox): the board never got the address, which is free again.
    std::string strError;
    ASSERT_TRUE(SendLineDbRow(db, "bench-1/r1", kStation, Row("02:3A:7C:00:10:00", "failed", 12), strError))
        << strError;
    EXPECT_EQ(otherLedger.TakeNext().strMac, "02:3A:7C:00:10:00");
    // Its run got past bootargs: the row keeps it for good.
    SRunRecordRow kept = Row("02:3A:7C:00:10:00", "failed", 14);
    kept.strSerial = "SN-0042";
    ASSERT_TRUE(SendLineDbRow(other, "bench-2/r2", "bench-2", kept, strError));
    otherLedger.EndRun();
    // Its serial is bound to that address for every station, not only in bench-2's record.
    SMacLookup serial = ledger.FindSerial("SN-0042");
    ASSERT_EQ(serial.eStatus, SMacLookup::EStatus::Stored);
    EXPECT_EQ(serial.row.strMac, "02:3A:7C:00:10:00");
    EXPECT_EQ(ledger.FindSerial("SN-0043").eStatus, SMacLookup::EStatus::Free);
    EXPECT_EQ(m_server.Query("SELECT state FROM qan640_macs WHERE mac = '02:3a:7c:00:10:00'"), "stored");
    SMacLookup stored = ledger.FindStored("02-3a-7c-00-10-00");
    ASSERT_EQ(stored.eStatus, SMacLookup::EStatus::Stored);
    EXPECT_EQ(stored.row.strPort, "/dev/ttyUSB0 da estação bench-2");
}

// The server stops mid-shift: a typed address is checked against the record with a warning, the next address
// is refused, rows wait in the outbox (a killed run's too) and reach the database once, by run id, when it is
// back.
TEST_F(LineDbTest, ServerDownMidShiftQueuesRowsSentOnce) {
    CLineDb db(m_server.Conninfo());
    CDbMacLedger ledger(db, kStation, m_strDir);
    std::string strError;
    ASSERT_EQ(db.Connect(strError), CLineDb::EState::Ready) << strError;
    ASSERT_EQ(m_server.Stop(), "");

    CLogConsole log(nullptr);
    CLineDbOutlet outlet(db, m_strDir, kStation);
    CRunArchive archive(m_strDir);
    archive.SetStation(kStation, &outlet);
    archive.BeginRun("/dev/ttyUSB0", log);
    SRunResult result;
    result.eEnd = ERunEnd::Verified;
    result.nStage = RUN_STAGE_VERIFY;
    result.strMacSent = result.strMacRead = "02:3A:7C:00:20:00";
    const CRunArchive::SArchived& archived = archive.EndRun(result, log);
    EXPECT_TRUE(archived.bSaved) << "the record has it";
    ASSERT_EQ(archived.problems.size(), 1u);
    EXPECT_NE(archived.problems[0].find(kDbOutboxFolderName), std::string::npos) << archived.problems[0];
    EXPECT_EQ(LineDbOutboxRows(m_strDir).size(), 1u);

    EXPECT_EQ(ledger.FindStored("02:3a:7c:00:20:00").eStatus, SMacLookup::EStatus::Stored)
        << "the record answers";
    EXPECT_NE(ledger.TakeWarning().find("indisponível"), std::string::npos);
    SMacTaken taken = ledger.TakeNext();
    EXPECT_EQ(taken.eStatus, SMacTaken::EStatus::Unavailable);
    EXPECT_NE(taken.strMessage.find("indisponível"), std::string::npos) << taken.strMessage;

    // A run killed after bootargs, with the server still down: its journal is all it leaves.
    RunInChildProcesses(1, [&](int) {
        CRunArchive killed(m_strDir);
        killed.BeginRun("/dev/ttyUSB1", log);
        SRunResult progress;
        progress.nStage = RUN_STAGE_SAVEENV;
        progress.strMacSent = "02:3A:7C:00:20:01";
        killed.NoteStage(progress, log);
        return 0;
    });

    ASSERT_EQ(m_server.Start(), "");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(archive.RecoverInterruptedRuns(), std::vector<std::string>());
        EXPECT_EQ(LineDbOutboxRows(m_strDir).size(), 0u);
    }
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_runs"), "2");
    EXPECT_EQ(
        m_server.Query("SELECT string_agg(outcome || ' ' || stage || ' ' || mac_sent, ',' ORDER BY mac_sent)"
                       " FROM qan640_runs"),
        "ok " + std::to_string(RUN_STAGE_VERIFY) + " 02:3A:7C:00:20:00,interrupted " +
            std::to_string(RUN_STAGE_SAVEENV) + " 02:3A:7C:00:20:01");
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_macs WHERE state = 'stored'"), "2");
    // The same row queued again (a copy left by a process killed after sending it) changes nothing.
    std::string strRunId = m_server.Query("SELECT run_id FROM qan640_runs WHERE outcome = 'ok'");
    EXPECT_EQ(QueueLineDbRow(m_strDir, strRunId, kStation, FormatRunRecordRow(archived.row)), "");
    EXPECT_EQ(FlushLineDbOutbox(db, m_strDir).nSent, 1);
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_runs"), "2");
}

// Two runs of one process within one second (one that ended at once, started again) are two runs of the line,
// not one row sent twice.
TEST_F(LineDbTest, RunsOfOneSecondKeepTheirOwnRows) {
    CLineDb db(m_server.Conninfo());
    CLogConsole log(nullptr);
    // Both begin just after a second has turned.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                  std::chrono::milliseconds(20));
    for (const char* pszPort : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        CLineDbOutlet outlet(db, m_strDir, kStation);
        CRunArchive archive(m_strDir);
        archive.SetStation(kStation, &outlet);
        archive.BeginRun(pszPort, log);
        SRunResult result;
        result.eEnd = ERunEnd::SetupFailed;
        result.nStage = RUN_STAGE_START;
        EXPECT_EQ(archive.EndRun(result, log).problems, std::vector<std::string>());
    }
    EXPECT_EQ(m_server.Query("SELECT string_agg(port, ',' ORDER BY port) FROM qan640_runs"),
              "/dev/ttyUSB0,/dev/ttyUSB1");
    EXPECT_EQ(LineDbOutboxRows(m_strDir).size(), 0u);
}

// Texts that look like SQL are data: they arrive as written and the tables stay.
TEST_F(LineDbTest, TextsThatLookLikeSqlAreData) {
    CLineDb db(m_server.Conninfo());
    SRunRecordRow row = Row("02:3A:7C:00:30:00", "failed", 6);
    row.strPort = "/dev/tty'); DROP TABLE qan640_runs; --";
    row.strMessage = "\"; DELETE FROM qan640_macs; $1 \\";
    row.strOperator = "o'brien";
    row.strSerial = "QAN'); --";
    const std::string strStation = "st'ation\"; --";
    std::string strError;
    ASSERT_TRUE(SendLineDbRow(db, strStation + "/r1", strStation, row, strError)) << strError;
    // A byte that is not UTF-8 goes as the record writes it.
    row.strPort = "/dev/tty\xE9";
    ASSERT_TRUE(SendLineDbRow(db, "bench-1/r2", kStation, row, strError)) << strError;

    std::optional<std::vector<SStationRun>> runs = FetchLineRuns(db, {}, strError);
    ASSERT_TRUE(runs) << strError;
    ASSERT_EQ(runs->size(), 2u);
    std::set<std::string> ports{(*runs)[0].row.strPort, (*runs)[1].row.strPort};
    EXPECT_EQ(ports,
              (std::set<std::string>{"/dev/tty'); DROP TABLE qan640_runs; --", "/dev/tty\xEF\xBF\xBD"}));
    for (const SStationRun& run : *runs) {
        EXPECT_EQ(run.row.strMessage, "\"; DELETE FROM qan640_macs; $1 \\");
        EXPECT_EQ(run.row.strOperator, "o'brien");
        EXPECT_EQ(run.row.strSerial, "QAN'); --");
    }
    CDbMacLedger ledger(db, kStation, m_strDir);
    EXPECT_EQ(ledger.FindStored("'; DROP TABLE qan640_macs; --").eStatus, SMacLookup::EStatus::Free);
    EXPECT_EQ(ledger.FindStored("02:3A:7C:00:30:00')--").eStatus, SMacLookup::EStatus::Free);
    EXPECT_EQ(ledger.TakeWarning(), "");
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_runs"), "2");
}

// A server that stalls (its backend, or the whole server, stopped) holds neither a statement nor a connection
// past a stop: the wait ends within a fraction of a second and the connection is given up.
TEST_F(LineDbTest, StalledServerYieldsToAStop) {
    for (bool bConnecting : {false, true}) {
        SCOPED_TRACE(bConnecting ? "connecting" : "in a statement");
        CLineDb db(m_server.Conninfo());
        std::string strError;
        ASSERT_EQ(db.Connect(strError), CLineDb::EState::Ready) << strError;
        std::optional<CPgResult> backend = db.Exec("SELECT pg_backend_pid()", {}, strError);
        ASSERT_TRUE(backend) << strError;
        pid_t pid = std::stoi(bConnecting ? ReadFileBytes(m_server.Folder() + "/data/postmaster.pid")
                                          : backend->Text(0, 0));
        if (bConnecting)
            db.Disconnect();
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        CStopSource stop;
        db.SetStop(stop.Token());
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.RequestStop();
        });
        auto tStart = std::chrono::steady_clock::now();
        bool bAnswered = bConnecting ? db.Connect(strError) == CLineDb::EState::Ready
                                     : db.Exec("SELECT 1", {}, strError).has_value();
        auto waited = std::chrono::steady_clock::now() - tStart;
        stopper.join();
        kill(pid, SIGCONT);
        EXPECT_FALSE(bAnswered);
        EXPECT_LT(waited, std::chrono::seconds(2)) << strError;
    }
}

// A station's name belongs to the first machine that claims it: a cloned PC under that name is refused.
TEST_F(LineDbTest, StationNameBelongsToOneMachine) {
    for (const char* pszMachine : {"machine-a", "machine-a", "machine-b"}) {
        CLineDb db(m_server.Conninfo());
        db.SetStation(kStation, pszMachine);
        std::string strError;
        EXPECT_EQ(db.Connect(strError), std::string(pszMachine) == "machine-a"
                                            ? CLineDb::EState::Ready
                                            : CLineDb::EState::StationTaken)
            << pszMachine << ": " << strError;
    }
}

// A failed run's log goes into the database with its row, through the outbox while the server is down: its
// end when it is long, as text whatever bytes the board printed.
TEST_F(LineDbTest, FailedRunsLogTravelsWithItsRow) {
    CLineDb db(m_server.Conninfo());
    std::string strError;
    ASSERT_EQ(db.Connect(strError), CLineDb::EState::Ready) << strError;
    ASSERT_EQ(m_server.Stop(), "");
    CLogConsole log(nullptr);
    CLineDbOutlet outlet(db, m_strDir, kStation);
    CRunArchive archive(m_strDir);
    archive.SetStation(kStation, &outlet);
    archive.BeginRun("/dev/ttyUSB0", log);
    std::string strLong(100000, 'x');
    log.AppendLogText((strLong +
                       "\r\nQAN640> tftp 0x1000000 qan640.bin\r\nTFTP error: 'File not found' (1)\r\n"
                       "Pre\xE7o \x80\r\n")
                          .c_str(),
                      true);
    SRunResult result;
    result.eEnd = ERunEnd::TftpFailed;
    result.nStage = RUN_STAGE_TFTP;
    archive.EndRun(result, log);
    ASSERT_EQ(LineDbOutboxRows(m_strDir).size(), 1u);

    ASSERT_EQ(m_server.Start(), "");
    EXPECT_EQ(archive.RecoverInterruptedRuns(), std::vector<std::string>());
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_run_logs"), "1");
    std::string strStored = m_server.Query("SELECT log FROM qan640_run_logs");
    EXPECT_TRUE(strStored.starts_with("[...]\r\n")) << strStored.substr(0, 40);
    EXPECT_LE(strStored.size(), kLineDbLogTailBytes + 16);
    EXPECT_NE(strStored.find("TFTP error: 'File not found' (1)"), std::string::npos);
    EXPECT_NE(strStored.find("Preço €"), std::string::npos) << "the log's code page read as such";
}
