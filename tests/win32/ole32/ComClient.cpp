// A COM client in a process of its own, driven line by line on standard input:
//   ole32_test_client <machine root>
// Commands (each answered with one line, the HRESULT in hex first where there is one):
//   init sta|mta      CoInitializeEx             uninit        CoUninitialize
//   create CLSID      CoCreateInstance of ITestServer, kept; answers its process id and module
//   next              ITestServer::Next on the last object kept
//   release           releases the last object kept; answers the count Release returned
//   factory CLSID     CoGetClassObject of IClassFactory, kept
//   lock | unlock     IClassFactory::LockServer on it
//   drop-factory      releases it
//   free              CoFreeUnusedLibraries
//   loaded NAME       whether GetModuleHandleW finds the module NAME ("loaded" or "gone")
#include "ComText.h"
#include "TestServer.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::u16string &text)
{
    return std::string(text.begin(), text.end());
}

CLSID ClassOf(const std::string &text)
{
    CLSID clsid = GUID_NULL;
    if (FAILED(CLSIDFromString(Wide(text).c_str(), &clsid))) {
        std::cerr << "not a class id: " << text << "\n";
        std::exit(2);
    }
    return clsid;
}

class Client {
public:
    std::string Run(const std::string &command, const std::string &argument)
    {
        if (command == "init") {
            return HresultText(
                CoInitializeEx(nullptr, argument == "mta" ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED));
        }
        if (command == "uninit") {
            CoUninitialize();
            return "done";
        }
        if (command == "create") {
            ITestServer *object = nullptr;
            HRESULT result = CoCreateInstance(ClassOf(argument), nullptr, CLSCTX_INPROC_SERVER, IID_ITestServer,
                                              reinterpret_cast<void **>(&object));
            if (FAILED(result)) {
                return HresultText(result) + (object == nullptr ? "" : " but an object was handed out");
            }
            objects_.push_back(object);
            WCHAR path[1024];
            HRESULT named = object->ModulePath(path, 1024);
            return HresultText(result) + " " + std::to_string(object->ProcessId()) + " " +
                   (SUCCEEDED(named) ? Narrow(path) : "no-path:" + HresultText(named));
        }
        if (command == "next") {
            return objects_.empty() ? "none" : std::to_string(objects_.back()->Next());
        }
        if (command == "release") {
            if (objects_.empty()) {
                return "none";
            }
            ULONG left = objects_.back()->Release();
            objects_.pop_back();
            return std::to_string(left);
        }
        if (command == "factory") {
            HRESULT result = CoGetClassObject(ClassOf(argument), CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                              reinterpret_cast<void **>(&factory_));
            return HresultText(result);
        }
        if (command == "lock" || command == "unlock") {
            return factory_ == nullptr ? "none" : HresultText(factory_->LockServer(command == "lock"));
        }
        if (command == "drop-factory") {
            if (factory_ == nullptr) {
                return "none";
            }
            factory_->Release();
            factory_ = nullptr;
            return "done";
        }
        if (command == "free") {
            CoFreeUnusedLibraries();
            return "done";
        }
        if (command == "loaded") {
            return GetModuleHandleW(Wide(argument).c_str()) != nullptr ? "loaded" : "gone";
        }
        return "unknown command: " + command;
    }

private:
    std::vector<ITestServer *> objects_;
    IClassFactory *factory_ = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: ole32_test_client <machine root>\n";
        return 2;
    }
    ::setenv("VEXLO_MACHINE_ROOT", argv[1], 1);
    Client client;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string argument;
        words >> command;
        std::getline(words >> std::ws, argument);
        std::cout << client.Run(command, argument) << std::endl;
    }
    return 0;
}
