#pragma once
// The program: the start-up order with the real webview host, the facade and the main window.
namespace orvalis {

int orvalis_main(int argc, char** argv);

}  // namespace orvalis
