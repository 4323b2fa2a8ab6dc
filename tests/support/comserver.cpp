// A stand-in COM server for the registration tests: DllRegisterServer returns the code given
// at build time (TILL_COM_RESULT), as a real server returns S_OK or a failure HRESULT.  It
// takes no arguments, so the C and the stdcall conventions agree on how it is called.
#include <cstdint>

extern "C" std::int32_t DllRegisterServer() { return static_cast<std::int32_t>(TILL_COM_RESULT); }
