// The one translation unit that compiles Boost.Beast for the whole program
// (BOOST_BEAST_SEPARATE_COMPILATION is defined project-wide).
#include <boost/beast/src.hpp>
