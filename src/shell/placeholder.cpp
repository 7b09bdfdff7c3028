// Units of the application shell are added here.
