// Boost.URL compiled into the Windows build (Debian ships its library for Linux only).
#include <boost/url/src.hpp>
