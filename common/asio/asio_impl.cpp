// The one translation unit that compiles Boost.Asio and its SSL layer for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION is defined project-wide).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
