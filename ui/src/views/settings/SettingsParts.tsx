// Small building blocks of the settings dialog's sections.
import { useId, type ReactNode } from "react";

export function StatusBox({ good, children }: { good: boolean; children: ReactNode }) {
  return <div className={good ? "settings-status good" : "settings-status warn"}>{children}</div>;
}

export function LogBlock({ text, label }: { text: string; label: string }) {
  if (text === "") return null;
  return (
    <pre className="settings-log" aria-label={label}>
      {text}
    </pre>
  );
}

export function Switch({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange(checked: boolean): void;
}) {
  return (
    <label className="settings-row settings-switch">
      <span>{label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
    </label>
  );
}

// A text field whose every change is handed on as it is typed.
export function TextField({
  label,
  value,
  placeholder,
  onChange,
}: {
  label: string;
  value: string;
  placeholder?: string;
  onChange(text: string): void;
}) {
  const id = useId();
  return (
    <div className="settings-field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="text"
        spellCheck={false}
        autoComplete="off"
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}
