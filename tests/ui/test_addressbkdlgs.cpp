// The address book and the contact editor.
