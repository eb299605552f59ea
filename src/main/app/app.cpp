// The application: configuration, builder, run loop (being written).
