// The recovery log writer that the transaction manager calls is built in
// database/log_writer.cpp.
