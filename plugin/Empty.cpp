// Placeholder translation unit while the device factory is absent.
