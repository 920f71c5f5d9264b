// The one translation unit that compiles Asio and Beast (the rest of the
// project includes their headers with separate compilation switched on).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
