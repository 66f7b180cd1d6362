// The Quorlenix logo as an image of a given size.
import logoUrl from "../assets/quorlenix-logo-2026.png";

interface BrandLogoProps {
  size?: number;
  className?: string;
  alt?: string;
}

export function BrandLogo({ size = 36, className, alt = "Quorlenix" }: BrandLogoProps) {
  return (
    <img
      src={logoUrl}
      width={size}
      height={size}
      alt={alt}
      className={className ? `quorlenix-logo ${className}` : "quorlenix-logo"}
      draggable={false}
    />
  );
}
