// qan640-provision with the line's database: set-up errors before anything runs, and whole runs whose rows
// reach the database, wait through an outage and arrive once it is over.

#include "linedb/LineDbRows.h"
#include "records/ShiftReport.h"
#include "tests/cli/CliFixture.h"
#include "tests/support/PgTestServer.h"
#include "tests/support/Pty.h"

namespace {

class DbCliTest : public ProvisionCliTest {
protected:
    void SetUp() override {
        ProvisionCliTest::SetUp();
        ASSERT_EQ(m_server.Start(), "");
        WriteFileBytes(m_strDir + "/" + kMacRangeFileName, "02:3A:7C:00:10:00\n02:3A:7C:00:10:FF\n");
    }

    CPgTestServer m_server;
};

} // namespace

// A database that cannot be used ends the program before the board is touched, each way with its status,
// and never shows a password.
TEST_F(DbCliTest, DatabaseSetUpErrorsBeforeAnythingRuns) {
    CPtyPair board;
    const std::string strGood = m_server.Conninfo();
    const std::string strGoodConf = "# the line's\n" + strGood + "\n";
    struct SCase {
        std::vector<std::string> args;
        const char* pszConf; // QAN640db.conf, or null for none
        int nExit;
        const char* pszErr;
    };
    std::vector<SCase> cases = {
        {{"--db", "password=hunter2 host"},
         nullptr,
         kExitDbConfig,
         "cadeia de conexão do banco de dados inválida"},
        {{}, "# line database\nhost=a\nhost=b\n", kExitDbConfig, "QAN640db.conf, linha 3:"},
        {{}, "postgresql://qan:hunter2@[::1", kExitDbConfig, "inválida"},
        {{"--db", strGood + " password=hunter2"}, nullptr, kExitDbConfig, "a senha não vai"},
        {{}, "postgresql://qan:hunter2@localhost/qan640\n", kExitDbConfig, "~/.pgpass"},
        {{"--db", strGood + " user=nosuch"}, nullptr, kExitDbRefused, "recusou a conexão"},
        {{"--db", strGood}, nullptr, kExitDbRefused, "--db-init"},
        {{}, strGoodConf.c_str(), kExitDbRefused, "--db-init"},
        {{"--db", "host=/nonexistent-qan640 dbname=x", "--mac", "next"},
         nullptr,
         kExitDbUnavailable,
         "--mac next recusado: banco de dados indisponível"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nExit);
        QFile::remove(m_tmp.path() + "/" + kLineDbFileName);
        if (c.pszConf)
            WriteFileBytes(m_strDir + "/" + kLineDbFileName, c.pszConf);
        std::vector<std::string> args = {"--port", board.SlavePath(), "--mac", "02:3A:7C:00:10:05",
                                         "--non-interactive"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCliRun run = Run(args);
        EXPECT_EQ(run.nExit, c.nExit) << run.strErr;
        EXPECT_NE(run.strErr.find(c.pszErr), std::string::npos) << run.strErr;
        EXPECT_EQ(run.strErr.find("hunter2"), std::string::npos) << run.strErr;
        EXPECT_EQ(run.strErr.find("[1/17]"), std::string::npos) << "nothing ran";
        EXPECT_FALSE(QFile::exists(m_tmp.path() + "/" + kRunRecordFileName));
    }
    EXPECT_EQ(board.Drain(std::chrono::milliseconds(100)), "") << "nothing reached the board";

    // --db-init, any number of times; then a schema of a newer program is refused by both.
    QFile::remove(m_tmp.path() + "/" + kLineDbFileName);
    for (int i = 0; i < 2; ++i) {
        SCliRun init = Run({"--db-init", "--db", strGood});
        EXPECT_EQ(init.nExit, 0) << init.strErr;
        EXPECT_NE(init.strOut.find("esquema versão 3"), std::string::npos) << init.strOut;
        EXPECT_NE(init.strOut.find("GRANT SELECT, INSERT ON qan640_runs"), std::string::npos) << init.strOut;
    }
    EXPECT_EQ(m_server.Query("UPDATE qan640_schema SET version = 4"), "");
    EXPECT_EQ(Run({"--db-init", "--db", strGood}).nExit, kExitDbRefused);
    SCliRun newer = Run(
        {"--port", board.SlavePath(), "--mac", "02:3A:7C:00:10:05", "--non-interactive", "--db", strGood});
    EXPECT_EQ(newer.nExit, kExitDbRefused);
    EXPECT_NE(newer.strErr.find("mais novo que o deste programa"), std::string::npos) << newer.strErr;
}

// A whole run lands in the database with its station; with the server down a typed address still runs (with a
// warning) and --mac next does not; the waiting row arrives with the next run once the server is back.
TEST_F(DbCliTest, RowsReachTheDatabaseAcrossAnOutage) {
    WriteFileBytes(m_strDir + "/" + kLineDbFileName, m_server.Conninfo() + "\n");
    ASSERT_EQ(Run({"--db-init"}).nExit, 0);
    // A whole run with a board of its own in the test's namespaces.
    auto wholeRun = [this](const std::string& strMac) {
        CNetnsLab lab;
        if (!lab.SkipReason().empty() || !lab.Ok())
            return SCliRun{-2, "", lab.SkipReason()};
        StartBoardInLab(lab);
        SCliOptions options;
        options.strNs = lab.HostNs();
        SCliRun run = Run({"--port", m_pBoard->Port(), "--mac", strMac, "--non-interactive"}, options);
        m_pBoard.reset();
        return run;
    };
    SCliRun run = wholeRun("next");
    if (run.nExit == -2)
        GTEST_SKIP() << run.strErr;
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(m_server.Query("SELECT station || ' ' || outcome || ' ' || mac_sent FROM qan640_runs"),
              ThisStationName() + " ok 02:3A:7C:00:10:00");
    EXPECT_EQ(m_server.Query("SELECT state FROM qan640_macs WHERE mac = '02:3a:7c:00:10:00'"), "stored");

    ASSERT_EQ(m_server.Stop(), "");
    SCliRun down = wholeRun("02:3A:7C:00:20:00");
    EXPECT_EQ(down.nExit, 0) << down.strErr;
    EXPECT_NE(down.strErr.find("Aviso: banco de dados indisponível"), std::string::npos) << down.strErr;
    EXPECT_NE(down.strErr.find("[11/17] Aviso: Banco de dados da linha indisponível: MAC conferido só com o "
                               "registro desta estação"),
              std::string::npos)
        << down.strErr;
    EXPECT_NE(down.strErr.find(kDbOutboxFolderName), std::string::npos) << down.strErr;
    EXPECT_EQ(LineDbOutboxRows(m_strDir).size(), 1u);
    SCliOptions failing;
    failing.env = {{"QAN640_LDR_MODE", "fail"}};
    SCliRun next = Run({"--port", m_strDir + "/no-port", "--mac", "next", "--non-interactive"}, failing);
    EXPECT_EQ(next.nExit, kExitDbUnavailable) << next.strErr;
    EXPECT_EQ(Run({"--report"}).nExit, kExitDbUnavailable) << "the line's report, not this station's";

    ASSERT_EQ(m_server.Start(), "");
    SCliRun back =
        Run({"--port", m_strDir + "/no-port", "--mac", "02:3A:7C:00:20:01", "--non-interactive"}, failing);
    EXPECT_EQ(back.nExit, 10) << back.strErr;
    EXPECT_EQ(LineDbOutboxRows(m_strDir).size(), 0u);
    EXPECT_EQ(m_server.Query("SELECT string_agg(outcome || ' ' || mac_sent, ',' ORDER BY started, run_id)"
                             " FROM qan640_runs"),
              "ok 02:3A:7C:00:10:00,ok 02:3A:7C:00:20:00,failed ");
    EXPECT_EQ(m_server.Query("SELECT count(*) FROM qan640_macs WHERE state = 'stored'"), "2");
    EXPECT_EQ(Rows().size(), 3u) << "the record has every row as well";

    // The report is the line's: another station's runs count, and an address two stations stored shows.
    EXPECT_EQ(m_server.Query("INSERT INTO qan640_runs VALUES ('b2/1', 'bench-2', now(), now(), 'ttyUSB0', "
                             "'02:3A:7C:00:20:00', '', 'failed', 13, 'x', 1, ''), ('b2/2', 'bench-2', now(), "
                             "now(), 'ttyUSB0', '', '', 'failed', 6, 'x', 1, '')"),
              "");
    SCliRun report = Run({"--report", "--csv"});
    EXPECT_EQ(report.nExit, 0) << report.strErr;
    for (const std::string& strLine :
         {ThisStationName() + ",2,3,", std::string(",bench-2,0,2,0.0"), std::string("\r\n6,"),
          std::string("\r\n13,"), std::string("02:3A:7C:00:20:00,")})
        EXPECT_NE(report.strOut.find(strLine), std::string::npos) << strLine << "\n" << report.strOut;

    // Since today: older runs stay out, but an address sent today lists its earlier runs too.
    EXPECT_EQ(
        m_server.Query("INSERT INTO qan640_runs VALUES ('b2/old1', 'bench-2', '2020-01-06 10:00Z', "
                       "'2020-01-06 10:02Z', 'ttyUSB0', '02:3A:7C:00:20:00', '02:3A:7C:00:20:00', 'ok', 17, "
                       "'x', 1, ''), ('b2/old2', 'bench-2', '2020-01-06 11:00Z', '2020-01-06 11:02Z', "
                       "'ttyUSB0', '02:3A:7C:00:30:00', '02:3A:7C:00:30:00', 'ok', 17, 'x', 1, '')"),
        "");
    SCliRun today =
        Run({"--report", "--csv", "--since", FormatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d")});
    EXPECT_EQ(today.nExit, 0) << today.strErr;
    EXPECT_NE(today.strOut.find("02:3A:7C:00:20:00,2020-01-06T"), std::string::npos) << today.strOut;
    EXPECT_EQ(today.strOut.find("02:3A:7C:00:30:00"), std::string::npos) << today.strOut;
    EXPECT_EQ(today.strOut.find("2020-01-06,bench-2"), std::string::npos) << today.strOut;
}
