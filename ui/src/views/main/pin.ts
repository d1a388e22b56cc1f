// Reads a PIN field and empties it: the PIN is not kept anywhere else.
export function takePin(field: HTMLInputElement | null): string | undefined {
  if (!field) return undefined;
  const value = field.value;
  field.value = "";
  return value.trim() ? value : undefined;
}
