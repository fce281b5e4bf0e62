// The SDK library's code is in the areas it links; a shared library target needs one source.
