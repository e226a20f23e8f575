// A shared object that loads but is no automation server: it lacks DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int KezNotAServer() {
    return 1;
}
