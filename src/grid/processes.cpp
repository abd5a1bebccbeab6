/*
 * Supplies the shared single-process object, and broadcasts text as its length followed by its
 * bytes.
 */
#include "grid/processes.hpp"

namespace dendrite {

Processes& one_process() {
  static Processes only;
  return only;
}

void broadcast_text_from_first(std::string& text, Processes& processes) {
  double length = static_cast<double>(text.size());
  processes.broadcast_from_first(&length, 1);
  // Receivers need the room before the bytes arrive.
  text.resize(static_cast<std::size_t>(length));
  processes.broadcast_bytes_from_first(text.data(), text.size());
}

}  // namespace dendrite
