// Asio's and Beast's compiled parts, built once here instead of inline in every unit that uses
// them (the definitions the engine's targets compile with say so).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
