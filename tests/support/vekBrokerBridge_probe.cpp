// callbridge_probe OUT: a station program built beside the test broker bridge
// (vekBrokerBridge_testbridge.cpp).  It starts the remote calls as a station does, calls
// "lib.test.call" with p_int 5 and p_text "abc", then "lib.test.falha", and writes three lines
// into OUT: whether it runs in a server context (0 or 1), the first call's result ("p_int|p_text"
// of its first row, or "error: " and the message) and the second call's outcome in the same
// form.  Every method has the parameters p_int N, p_text A.  Exit code 0, or 2 for wrong
// arguments, 3 when OUT cannot be written.
#include <cstdio>
#include <exception>
#include <string>

#include "common/data/vekRecordset_testing.h"
#include "common/remote/vekCallMethod.h"
#include "common/remote/vekStationEnv.h"

namespace {

std::unique_ptr<till::TVEKSymbolDefs> Methods(const std::string& type_name, bool, std::uint8_t) {
  return till::test::Layout({{"p_int", 'N'}, {"p_text", 'A', 40}}, type_name);
}

std::string Call(const std::string& method) {
  try {
    std::unique_ptr<till::TvekClientRecordset> rs =
        till::CallMethod(method, {"p_int", "p_text"}, "", {5, "abc"});
    rs->First();
    if (rs->Eof()) return "no rows";
    return rs->GetValueByName("p_int").AsString() + "|" + rs->GetValueByName("p_text").AsString();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  till::InstallTypeDefsFactory(&Methods);
  till::StartRemoteCalls();
  const bool in_server = till::RemoteCallEnv().InServerContext();
  const std::string first = Call("lib.test.call");
  const std::string second = Call("lib.test.falha");
  till::StopRemoteCalls();
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 3;
  std::fprintf(out, "%d\n%s\n%s\n", in_server ? 1 : 0, first.c_str(), second.c_str());
  return std::fclose(out) == 0 ? 0 : 3;
}
