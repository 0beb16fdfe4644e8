// Replaced by the stand-in's sources.
