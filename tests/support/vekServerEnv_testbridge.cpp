// A stand-in for the broker bridge library: its two exports, which the server-environment
// test looks up but never calls.
extern "C" {

void GetContext(void** context) {
  if (context != nullptr) *context = nullptr;
}

int GetInServerEnv() { return 1; }

}  // extern "C"
