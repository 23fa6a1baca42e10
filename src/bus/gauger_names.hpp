#pragma once

// The signature-count service's place on the bus, shared by the client, the stand-in service and
// the test peer, so that none of them can drift from the others.
namespace quill_gauge::gauger {

/// The well-known name that the service owns.
inline constexpr const char* NAME = "org.brenlow.ElectionQuillGauger";
/// The object that serves the interface.
inline constexpr const char* PATH = "/org/brenlow/ElectionQuillGauger";
/// The interface of the method and the signal.
inline constexpr const char* INTERFACE = "org.brenlow.ElectionQuillGauger";
/// The method that returns the counts map (a{su}).
inline constexpr const char* GET_COUNTS = "GetCounts";
/// The signal that announces new counts.
inline constexpr const char* COUNTS_UPDATED = "CountsUpdated";

}  // namespace quill_gauge::gauger
