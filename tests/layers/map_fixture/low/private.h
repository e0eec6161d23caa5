// A header the map keeps to its own layer.
