// tillkit call run as a program, as a station makes its calls: a station folder with its
// vekclient.ini, the interface files brought there by the module loader from tillserver (run
// in-process, serving a published tree and the sample methods folder), the server found by the
// locator, the result printed as tsv.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/transport/vekpack.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/tillkit_run.h"
#include "tools/tillserver/server.h"

namespace till {
namespace {
namespace fs = std::filesystem;

using test::TTillkitRun;

constexpr char kMethods[] = TILL_METHODS_DIR;
constexpr char kVekDir[] = TILL_VEK_DIR;

constexpr char kDados[] = "Varanthus.Filiais.DadosParaMovimentacao";
constexpr char kDadosHeader[] = "UF\tCNPJ\tINSCRICAO_ESTADUAL\tMUNICIPIO";
constexpr char kBranch1[] = "SP\t12.345.678/0001-90\t110.042.490.114\tS\xC3\xA3o Paulo";
constexpr char kBranch2[] = "RJ\t12.345.678/0002-71\t86.123.456\tRio de Janeiro";

std::string Utf8(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

class TillkitCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    base_ = fs::path(plat::TempDirectory()) /
            ("till_call_e2e_" + std::to_string(plat::CurrentProcessId()) + "_" +
             std::to_string(counter++));
    fs::remove_all(base_);
    station_ = base_ / "station";
    fs::create_directories(station_);
    // The served tree: the two libraries the calls name, published as integrators do.
    const fs::path apps = base_ / "tree" / "apps";
    fs::create_directories(apps);
    for (const char* library : {"varanthus.vek", "amostra.vek"}) {
      fs::copy_file(fs::path(kVekDir) / library, apps / library);
    }
    const TTillkitRun publish = test::RunTillkit({"publish", Utf8(apps)});
    ASSERT_EQ(publish.exit_code, 0);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // tillserver with the sample methods; more options through change.
  void StartServer(const std::function<void(tillserver::TServerOptions&)>& change = nullptr) {
    tillserver::TServerOptions options;
    options.root = Utf8(base_ / "tree");
    options.methods = kMethods;
    options.port = 0;
    options.no_udp = true;
    options.verbose = true;
    options.log_sink = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    if (change) change(options);
    server_ = std::make_unique<tillserver::TTillServer>(options);
    const auto error = server_->Start();
    ASSERT_FALSE(error.has_value()) << *error;
  }

  // The station's vekclient.ini: FORCEADDRESS (the server by default) and more lines.
  void Settings(const std::vector<std::string>& lines = {}, std::string force_address = "") {
    if (force_address.empty()) force_address = server_->Address();
    std::ofstream ini(station_ / "vekclient.ini", std::ios::binary | std::ios::trunc);
    ini << "[CLIENT]\r\nFORCEADDRESS=" << force_address << "\r\n";
    for (const std::string& line : lines) ini << line << "\r\n";
  }

  TTillkitRun Call(std::vector<std::string> args) {
    args.insert(args.begin(), "call");
    args.insert(args.end(), {"--station", Utf8(station_), "--format", "tsv"});
    return test::RunTillkit(args, Utf8(base_ / "stderr.txt"));
  }

  // The log lines of the server's calls, taken away.
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(log_mutex_);
    std::vector<std::string> calls;
    for (const std::string& line : log_) {
      if (line.find(" call '") != std::string::npos) calls.push_back(line);
    }
    log_.clear();
    return calls;
  }

  // Expects run to have failed with exit code 1 and, where standard error is captured, this
  // message.
  static void ExpectFailure(const TTillkitRun& run, const std::string& message) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.lines.empty());
    if (run.captured) {
      EXPECT_EQ(run.err, "tillkit call: " + message + "\n");
    }
  }

  fs::path base_;
  fs::path station_;
  std::unique_ptr<tillserver::TTillServer> server_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// The settings editor's calls: parameters by name (any case), by position, and empty ones.  The
// server reads them with the methods' definitions and chooses its answer by FILIAL.
TEST_F(TillkitCallTest, NamedPositionalAndEmptyParametersReachTheServer) {
  StartServer();
  Settings();
  struct TCase {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::string received;
  } const cases[] = {
      {{kDados, "FILIAL=1"}, {kDadosHeader, kBranch1}, "(FILIAL=1)"},
      {{kDados, "filial=2"}, {kDadosHeader, kBranch2}, "(FILIAL=2)"},
      {{kDados, "=2"}, {kDadosHeader, kBranch2}, "(FILIAL=2)"},
      {{kDados, "FILIAL="}, {kDadosHeader}, "(FILIAL=)"},
      {{kDados}, {kDadosHeader}, "(FILIAL=)"},
      {{"varanthus.eventos.lista_vendas", "ev_tipos=V"},
       {"EVENTO\tCODIGO\tDESCRICAO", "1\tV01\tVenda balc\xC3\xA3o", "2\tV02\tVenda entrega",
        "3\tV03\tVenda com NF-e"},
       "(ev_tipos=V)"},
      // One empty positional text, as the settings editor lists the branches.
      {{"varanthus.filiais.lista_simples", "="},
       {"FILIAL\tCOD_FILIAL\tNOME", "1\t001\tMatriz", "2\t002\tFilial Centro",
        "3\t003\tFilial sem endere\xC3\xA7o de nota"},
       "(FILTRO=)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    const TTillkitRun run = Call(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.lines, c.lines);
    const std::vector<std::string> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(c.received), std::string::npos) << calls[0];
  }
  // The loader brought the interface file into the station folder.
  EXPECT_TRUE(fs::exists(station_ / "varanthus.vek.upd"));
}

// Every type letter both ways: the parameters are read by their letters, and the result prints
// exactly as "tillkit rs dump --format tsv" prints the answer file.
TEST_F(TillkitCallTest, EveryTypeLetterThroughTsv) {
  StartServer();
  Settings();
  const TTillkitRun run =
      Call({"amostra.testes.tipos", "CODIGO=-5", "QTD=2.5", "SEQ=3", "PRECO=12345.6789", "ATIVO=1",
            "DATA=2024-02-29", "HORA=13:45:07", "MOMENTO=2024-02-29 13:45:07.250",
            "NOME=Jo\xC3\xA3o\\t\\x41", "UF=SP"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const TTillkitRun dump = test::RunTillkit(
      {"rs", "dump", Utf8(fs::path(kMethods) / "amostra.testes.tipos.rs"), "--format", "tsv"});
  ASSERT_EQ(dump.exit_code, 0);
  ASSERT_EQ(dump.lines.size(), 8u);
  EXPECT_EQ(run.lines, dump.lines);
  const std::vector<std::string> calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("(CODIGO=-5 QTD=2.5 SEQ=3 PRECO=12345.6789 ATIVO=True DATA=29/02/2024 "),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[0].find(" NOME=Jo\xC3\xA3o?A UF=SP)"), std::string::npos) << calls[0];
}

// The station's definitions of the result carry expressions: the calculated fields are
// computed as the result is read (the answer leaves them empty), the aggregate field keeps the
// server's values.
TEST_F(TillkitCallTest, CalculatedAndAggregateFieldsOfTheResult) {
  StartServer();
  Settings();
  const TTillkitRun run = Call({"amostra.testes.calculo", "--format", "tsv"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "ITEM\tUF\tQTD\tPRECO\tTOTAL\tPOSICAO\tFAIXA",
                           "1\tSP\t3\t12.5\t37.5\t2\tbaixa",
                           "2\tRJ\t10\t4\t40\t1\tbaixa",
                           "3\tSP\t8\t20\t160\t1\talta",
                           "4\tSP\t1\t99.9\t99.9\t3\tbaixa",
                           "5\tRJ\t\t1\t\t2\tbaixa",
                       }));
}

// The 5000-row result, with the request and the result plain and compressed
// (REQUESTCOMPRESSION), after three keep-alives.
TEST_F(TillkitCallTest, PlainAndCompressedAfterKeepAlives) {
  StartServer([](tillserver::TServerOptions& o) {
    o.keepalives = 3;
    o.keepalive_interval_ms = 100;
  });
  std::vector<std::string> first;
  for (const char* compression : {"0", "1"}) {
    SCOPED_TRACE(compression);
    Settings({std::string("REQUESTCOMPRESSION=") + compression});
    const TTillkitRun run = Call({"amostra.testes.grande"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 5001u);
    EXPECT_EQ(run.lines[0], "CODIGO\tNOME\tVALOR");
    EXPECT_EQ(run.lines[2500], "2500\tItem 2500\t2500");
    EXPECT_EQ(run.lines[5000], "5000\tItem 5000\t5000");
    if (first.empty()) {
      first = run.lines;
    } else {
      EXPECT_EQ(run.lines, first);
    }
  }
}

// TIMEOUT bounds the wait for the answer, keep-alives or not.
TEST_F(TillkitCallTest, LateAnswersWithinAndBeyondTimeout) {
  StartServer([](tillserver::TServerOptions& o) {
    o.faults = {"delay:varanthus.eventos.lista_vendas:1500"};
  });
  Settings({"TIMEOUT=5000"});
  EXPECT_EQ(Call({"varanthus.eventos.lista_vendas", "ev_tipos=V"}).lines.size(), 4u);
  Settings({"TIMEOUT=500"});
  ExpectFailure(Call({"varanthus.eventos.lista_vendas", "ev_tipos=V"}),
                "Erro chamando varanthus.eventos.lista_vendas:Tempo limite alcan\xC3\xA7"
                "ado ao aguardando sua requisi\xC3\xA7\xC3\xA3o.O servidor pode estar muito "
                "carregado.Aguarde e tente novamente.Se o problema persisir contate o "
                "Administrador do Sistema");
}

// Failures print the error text on standard error with exit code 1; a parameter the method does
// not have, or a value its letter does not read, is refused before anything is sent.
TEST_F(TillkitCallTest, FailuresExitWithOneAndTheText) {
  StartServer([](tillserver::TServerOptions& o) {
    o.faults = {"cut:varanthus.filiais.lista_simples:40", "refuse:varanthus.eventos.lista_vendas"};
  });
  Settings();
  const auto calling = [](const std::string& method, const char* text) {
    return "Erro chamando " + method + ":" + plat::AnsiToUtf8(text);
  };
  struct TCase {
    std::vector<std::string> args;
    std::string message;
    std::size_t calls;
  } const cases[] = {
      {{"amostra.testes.falha"}, "Falha simulada pelo servidor de exemplo", 1},
      // The answer cut after 40 bytes: the connection is lost.
      {{"varanthus.filiais.lista_simples", "="},
       calling("varanthus.filiais.lista_simples", kErrNoConnection),
       1},
      // "REFUSE" instead of "RECVOK".
      {{"varanthus.eventos.lista_vendas", "ev_tipos=V"},
       calling("varanthus.eventos.lista_vendas", kErrNotConfirmed),
       1},
      {{"amostra.testes.tipos", "XX=1"},
       "N\xC3\xA3o existe um campo chamado \"XX\" em amostra.testes.tipos",
       0},
      {{"amostra.testes.tipos", "CODIGO=abc"},
       "parameter CODIGO: 'abc' is not an integer from -2147483648 to 2147483647",
       0},
      {{"amostra.testes.tipos", "=1", "=2", "=3", "=4", "=5", "=6", "=7", "=8", "=9", "=10", "=11"},
       "11 values for the 10 parameters of amostra.testes.tipos",
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args.front());
    ExpectFailure(Call(c.args), c.message);
    EXPECT_EQ(TakeCalls().size(), c.calls);
  }
}

// The server part of the method needs no locator; a listed locator that is down ends the lookup
// even when a later one would answer.
TEST_F(TillkitCallTest, TheServerPartAndAListedLocatorThatIsDown) {
  StartServer();
  Settings({}, "127.0.0.1:1;" + server_->Address());
  // The interface file comes from the first server that connects, the locator stops at the
  // first.
  const TTillkitRun down = Call({kDados, "FILIAL=1"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_TRUE(TakeCalls().empty());
  const TTillkitRun direct = Call({server_->Address() + "@" + kDados, "FILIAL=1"});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.lines, (std::vector<std::string>{kDadosHeader, kBranch1}));
}

TEST_F(TillkitCallTest, WrongCommandLinesExitWithTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"call"},
                                             {"call", "lib.g.m", "A=1", "=2"},
                                             {"call", "lib.g.m", "--format", "csv"},
                                             {"call", "lib.g.m", "--station"},
                                             {"call", "lib.g.m", "solto"}}) {
    EXPECT_EQ(test::RunTillkit(args).exit_code, 2) << args.back();
  }
  const TTillkitRun missing =
      test::RunTillkit({"call", "lib.g.m", "--station", Utf8(base_ / "nenhuma")});
  EXPECT_EQ(missing.exit_code, 1);
}

}  // namespace
}  // namespace till
